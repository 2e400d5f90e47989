#include "query/walk_plan.hpp"

#include <algorithm>
#include <optional>

#include "binding/errors.hpp"
#include "query/evaluate.hpp"
#include "query/matcher.hpp"

namespace quorvane {

namespace {

// Ids an ordered walk takes between two signal checks.
constexpr std::size_t kStretch = 16 * py::kSignalCheckEvery;

// A walk wanting at most kBriefWant objects (offset included) over a source
// holding at least 1 in kBriefDensity of the tree's pairs is tried first with
// the interpreter lock held, for at most kBriefBudget of the source's pairs:
// releasing the lock costs more than such a walk, and the density bounds the
// pairs it passes over.
constexpr std::size_t kBriefWant = 64;
constexpr std::size_t kBriefBudget = 1024;
constexpr std::uint64_t kBriefDensity = 16;

// True, with `walk` done, when the brief walk finished it; else `walk` is
// as it was. The brief walk stays among the numbers: the ids with none are
// found by a set difference over the whole source, left to the long walk.
bool walk_briefly(OrderWalk& walk, const AnswerSource& source, const std::string& name) {
  if (walk.want > kBriefWant || walk.skip > kBriefWant - walk.want) return false;
  bool finished = false;
  read_attribute(source, name, true, [&](const AttributeIndex* index, Universe universe, const ItemTable& items) {
    if (!index || !index->tree) return;
    if (source.view_ids && universe.ids().size() * kBriefDensity < index->tree->size()) return;
    OrderWalk trial = walk;
    trial.numbers_only = true;
    advance(trial, index, universe, items, kBriefBudget);
    if (!trial.full() && !(walk.numbers_only && trial.done())) return;
    trial.numbers_only = walk.numbers_only;
    walk = std::move(trial);
    finished = true;
  });
  return finished;
}

// Walks in stretches, checking signals between them with no lock held; a
// few ids against a large tree are sorted directly instead, with the
// interpreter lock held (a bounded amount of work).
void run_walk(OrderWalk& walk, const AnswerSource& source, const std::string& name) {
  // A view's ids are its own and fixed: counted without a lock.
  const std::uint64_t few = source.view_ids ? source.view_ids->size() : kSortDirectlyAtMost + 1;
  if (few <= kSortDirectlyAtMost) {
    bool sorted = false;
    read_attribute(source, name, true, [&](const AttributeIndex* index, Universe universe, const ItemTable& items) {
      if (!sorts_directly(few, index)) return;
      sort_directly(walk, index, universe.ids(), items, name);
      sorted = true;
    });
    if (sorted) return;
  }
  if (walk_briefly(walk, source, name)) return;
  for (;;) {
    read_attribute(source, name, false, [&](const AttributeIndex* index, Universe universe, const ItemTable& items) {
      advance(walk, index, universe, items, kStretch);
    });
    if (walk.done()) return;
    py::check_signals();
  }
}

// A filtered walk is tried object by object when it should meet at most
// this many objects before it has what it wants; it gives up (and the
// filter's answer is evaluated instead) after meeting four times as many,
// at least kLazyLeast. Both bound the time the interpreter lock is held.
constexpr double kLazyExpected = 1024;
constexpr std::size_t kLazyLeast = 64;

// The walk with `where` tested on each object it meets, when the estimates
// say that is cheaper than evaluating `where`. False, with `walk` as it
// was, when it was not tried or gave up.
bool walk_testing_each(OrderWalk& walk, const AnswerSource& source, const std::string& name, const QueryExpr& where) {
  if (walk.want == SIZE_MAX) return false;
  bool finished = false;
  read_attribute(source, name, true, [&](const AttributeIndex* index, Universe universe, const ItemTable& items) {
    const std::optional<ObjectMatcher> matcher = ObjectMatcher::compile(source.attributes.map, where);
    if (!matcher) return;
    // An index's record count stands for its members: cheaper than counting them.
    const std::uint64_t members = source.members ? items.size() : universe.ids().size();
    const std::uint64_t matching = matcher->estimate(members);
    if (matching == 0) return;
    const double expected = (double(walk.skip) + double(walk.want)) * double(members) / double(matching);
    if (expected > kLazyExpected) return;
    OrderWalk trial = walk;
    advance(trial, index, universe, items, std::max(kLazyLeast, static_cast<std::size_t>(4 * expected)), &*matcher);
    if (!trial.done()) return;
    walk = std::move(trial);
    finished = true;
  });
  return finished;
}

}  // namespace

// The walk over the source, or over its objects that `where` keeps.
void run_walk(OrderWalk& walk, const AnswerSource& source, const std::string& name, const QueryExpr* where) {
  if (!where) return run_walk(walk, source, name);
  if (walk_testing_each(walk, source, name, *where)) return;
  const Bitmap kept = matching_ids(source, *where);
  run_walk(walk, AnswerSource{source.attributes, source.items, nullptr, &kept}, name);
}


// Steps of an evaluation between its pauses: about a millisecond of work
// when each is a stored set's lookup.
constexpr std::uint64_t kPauseEvery = 4 * py::kSignalCheckEvery;

Bitmap matching_ids(const AnswerSource& source, const QueryExpr& expr) {
  // The locks are tried first and waited for with the interpreter lock
  // released; the evaluation keeps it when it is brief.
  ReadGuard attributes_guard = py::read_lock(source.attributes.lock);
  ReadGuard members_guard;
  if (source.members) members_guard = py::read_lock(source.members->lock);
  const Bitmap& ids = source.members ? source.members->ids : *source.view_ids;
  const Universe universe = source.members ? Universe::holding_every_id(ids) : Universe::of(ids);
  Bitmap found;
  if (evaluation_is_brief(ids.size(), expr)) {
    found = evaluate(source.attributes.map, universe, expr);
  } else {
    // A long evaluation lets the locks go now and then to run signal
    // handlers (which may call into this index); a writer meanwhile makes
    // it start again, with pauses ever further apart so that a steady
    // stream of writers cannot hold it back for good.
    py::GilRelease release;
    struct Pause final : EvaluationPause {
      const AnswerSource& source;
      ReadGuard& attributes_guard;
      ReadGuard& members_guard;
      py::GilRelease& release;
      Pause(const AnswerSource& s, ReadGuard& a, ReadGuard& m, py::GilRelease& r)
          : EvaluationPause(kPauseEvery), source(s), attributes_guard(a), members_guard(m), release(r) {}
      std::uint64_t writes() const noexcept {
        return source.attributes.lock.writes() + (source.members ? std::uint64_t{source.members->lock.writes()} << 32 : 0);
      }
      void operator()() override {
        const std::uint64_t seen = writes();
        members_guard.release();
        attributes_guard.release();
        release.restore();
        py::check_signals();
        release.release_again();
        attributes_guard = py::read_lock(source.attributes.lock);
        if (source.members) members_guard = py::read_lock(source.members->lock);
        if (writes() != seen) {
          every *= 2;
          throw EvaluationRestart{};
        }
      }
    } pause(source, attributes_guard, members_guard, release);
    for (;;) {
      try {
        found = evaluate(source.attributes.map, universe, expr, &pause);
        break;
      } catch (const EvaluationRestart&) {
      }
    }
  }
  // Never more than a view holds, whatever the expression's universe rules.
  if (!source.members) found.intersect_in_place(ids);
  return found;
}

}  // namespace quorvane
