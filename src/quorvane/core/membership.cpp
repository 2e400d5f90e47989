#include "membership.hpp"

#include <algorithm>
#include <memory>
#include <span>
#include <utility>

#include <absl/container/inlined_vector.h>

#include "binding/errors.hpp"
#include "binding/gil.hpp"
#include "binding/locks.hpp"
#include "core/attribute_index.hpp"
#include "core/nested.hpp"
#include "support/check.hpp"

namespace quorvane {

namespace {

using Captures = std::vector<std::pair<SmallString, std::shared_ptr<const NestedCapture>>>;

// Nested captures of every object's Indexable values, taken under the
// interpreter lock (each object is held exclusively, so they stay true).
std::vector<Captures> captures_of(const std::vector<HeldObject>& batch, std::size_t count, bool check_signals) {
  std::vector<Captures> captures(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (check_signals && i && i % py::kSignalCheckEvery == 0) py::check_signals();
    captures[i] = nested_captures_of(batch[i].get());
  }
  return captures;
}

const std::shared_ptr<const NestedCapture>& capture_named(const Captures& captures, const SmallString& name,
                                                          const PyValue& value) {
  static const std::shared_ptr<const NestedCapture> kNone;
  if (value.primitave() == Primitive::Ind)
    for (const auto& [captured_name, capture] : captures)
      if (captured_name == name) return capture;
  return kNone;
}

bool set_holds(const AttributeMap& map, const SmallString& name, const PyValue& value, std::uint32_t id) {
  auto found = map.find(name);
  const HybridSet* set = found == map.end() ? nullptr : found->second->find(value);
  return set && set->contains(id);
}

// A value of an object whose set is to lack the object's id (as a reduce
// left it); the object's own map, held exclusively, keeps name and value.
struct Narrowing {
  const SmallString* name;
  const PyValue* value;
  std::uint32_t id;
};

// Takes `id` out of the value set of `value` under `name` again, leaving the
// set (even emptied) as a reduce leaves it, and the attribute marked so (an
// undo may have built it anew).
void narrow(AttributeMap& map, const SmallString& name, const PyValue& value, std::uint32_t id) {
  auto found = map.find(name);
  if (found == map.end()) return;
  found->second->values_narrowed = true;
  auto set = found->second->values.find(value);
  if (set != found->second->values.end()) set->second.remove(id);
}

// The snapshot a nested index recorded of an inner object, under `name`
// and held by outer object `id`, before a batch changed it: an undo puts
// that one back rather than capturing the object as it stands by then.
struct KeptCapture {
  const SmallString* name;
  std::uint32_t id;
  std::shared_ptr<const NestedCapture> capture;
};

std::uint32_t inner_id(const PyValue& value) { return as_indexable(value.object())->id; }

// Runs fn() with the interpreter lock released and the attribute map and
// the member ids held for writing (in that order).
template <class Fn>
void with_value_locks(const IndexCore& core, Fn&& fn) {
  py::GilRelease release;
  WriteGuard attributes_guard = py::write_lock(core.attribute_map->lock);
  WriteGuard members_guard = py::write_lock(core.member_ids->lock);
  change_or_fault(fn);
}

// Calls slice(begin, end) over the batch, one slice for Whole. Between
// slices the index locks are let go and signals are checked with the
// interpreter lock (a handler may call into this index); when a handler
// raises, undo(done) takes back the first `done` objects while the
// handler's error stays set.
template <class Slice, class Undo>
void in_slices(std::size_t size, Batching batching, Slice&& slice, Undo&& undo) {
  const std::size_t step = batching == Batching::Whole ? size : 4 * py::kSignalCheckEvery;
  std::size_t done = 0;
  while (done < size) {
    const std::size_t end = std::min(size, done + step);
    slice(done, end);
    done = end;
    if (done == size) break;
    try {
      py::check_signals();
    } catch (const py::PyErrorSet&) {
      PyObject *type, *value, *traceback;
      PyErr_Fetch(&type, &value, &traceback);
      undo(done);
      PyErr_Restore(type, value, traceback);
      throw;
    }
  }
}

// In builds with checks: the batch's objects have records exactly where the
// member ids hold them (`held`: both, or neither), the records being a
// subset of the members. The batch's objects are held, so no other call
// changes either meanwhile.
void check_records_follow_members(const IndexCore& core, const std::vector<HeldObject>& batch, bool held) {
  if constexpr (kChecks) {
    ReadGuard members_guard = py::read_lock(core.member_ids->lock);
    ReadGuard items_guard = py::read_lock(core.item_table->lock);
    for (const HeldObject& object : batch) {
      const std::uint32_t id = object.get()->id;
      QUORVANE_CHECK(core.member_ids->ids.contains(id) == held, "an object's membership is not what its call left");
      QUORVANE_CHECK((core.item_table->table.find(id) != nullptr) == held, "a record and the member ids disagree");
    }
  }
}

}  // namespace

void insert_objects(const IndexCore& core, std::vector<HeldObject>& batch, Batching batching) {
  const std::vector<Captures> captures = captures_of(batch, batch.size(), batching == Batching::Slices);
  AttributeMap& map = core.attribute_map->map;
  Bitmap& members = core.member_ids->ids;
  // Meanwhile a query through a view may meet ids of the batch in value
  // sets; with no record in the item table yet they are left out of every
  // answer.
  std::vector<bool> fresh(batch.size());
  // For objects held already: the value sets their id was put back in
  // (after a reduce), to be narrowed again on undo.
  std::vector<Narrowing> restored;
  // The snapshots the batch's captures replaced, to be recorded again on undo.
  std::vector<KeptCapture> replaced;
  auto slice = [&](std::size_t begin, std::size_t end) {
    // The objects' own maps are read in place: each object stays borrowed
    // exclusively, so nothing changes them meanwhile.
    with_value_locks(core, [&] {
      for (std::size_t i = begin; i < end; ++i) {
        const IndexableObject* object = batch[i].get();
        fresh[i] = !members.contains(object->id);
        members.insert(object->id);
        for (const auto& [name, value] : object->attributes) {
          if (name.is_private()) continue;
          const bool had = !fresh[i] && set_holds(map, name, value, object->id);
          const std::shared_ptr<const NestedCapture>& capture = capture_named(captures[i], name, value);
          if (capture && batching == Batching::Slices) {
            auto found = map.find(name);
            std::shared_ptr<const NestedCapture> earlier =
                found == map.end() ? nullptr : found->second->capture_of(inner_id(value));
            if (earlier) replaced.push_back(KeptCapture{&name.get(), object->id, std::move(earlier)});
          }
          index_value(map, object->id, name, value, capture);
          if (!fresh[i] && !had) restored.push_back(Narrowing{&name.get(), &value, object->id});
        }
      }
    });
  };
  auto undo = [&](std::size_t done) {
    with_value_locks(core, [&] {
      for (const Narrowing& r : restored) narrow(map, *r.name, *r.value, r.id);
      for (std::size_t i = 0; i < done; ++i) {
        if (!fresh[i]) continue;
        const IndexableObject* object = batch[i].get();
        members.remove(object->id);
        for (const auto& [name, value] : object->attributes) {
          if (name.is_private()) continue;
          auto found = map.find(name);
          if (found != map.end()) forget_value(map, found, value, object->id);
        }
      }
      // Latest first, so the one recorded before the batch is left.
      for (auto r = replaced.rbegin(); r != replaced.rend(); ++r) {
        auto found = map.find(*r->name);
        if (found != map.end()) found->second->recapture(r->capture);
      }
    });
  };
  in_slices(batch.size(), batching, slice, undo);

  // Records are stored under the interpreter lock, as visit_items requires.
  {
    WriteGuard items_guard = py::write_lock(core.item_table->lock);
    change_or_fault([&] {
      for (HeldObject& held : batch) {
        IndexableObject* object = held.get();
        register_index(object, core.attribute_map);
        core.item_table->table.put(object->id, StoredItem::hold(held.object.get()));
        held.borrow.release();
      }
    });
  }
  check_records_follow_members(core, batch, true);
}

void remove_objects(const IndexCore& core, std::vector<HeldObject>& batch, Batching batching) {
  // The room the records leave into, taken before anything changes: the
  // slices cannot be taken back once they are all done.
  std::vector<StoredItem> records;
  records.reserve(batch.size());
  AttributeMap& map = core.attribute_map->map;
  Bitmap& members = core.member_ids->ids;
  // Values whose set lacked the object's id (a reduce narrowed it away):
  // an undo puts the tree pair and nested parent back but not the id.
  std::vector<Narrowing> narrowed;
  // The snapshots the objects' Indexable values were recorded with, for an
  // undo to record again (an inner object whose last holder left is gone).
  std::vector<KeptCapture> kept;
  auto slice = [&](std::size_t begin, std::size_t end) {
    with_value_locks(core, [&] {
      for (std::size_t i = begin; i < end; ++i) {
        const IndexableObject* object = batch[i].get();
        for (const auto& [name, value] : object->attributes) {
          if (name.is_private()) continue;
          auto found = map.find(name);
          if (found == map.end()) continue;
          if (batching == Batching::Slices) {
            if (!set_holds(map, name, value, object->id)) narrowed.push_back(Narrowing{&name.get(), &value, object->id});
            if (value.primitave() == Primitive::Ind)
              if (auto capture = found->second->capture_held_by(inner_id(value), object->id))
                kept.push_back(KeptCapture{&name.get(), object->id, std::move(capture)});
          }
          forget_value(map, found, value, object->id);
        }
        members.remove(object->id);
      }
      release_if_empty(map);
    });
  };
  auto undo = [&](std::size_t done) {
    // Inner objects come back with the snapshots they were recorded with
    // (one that left with its last holder, too), not as they stand now; an
    // Indexable value recorded without one comes back without one.
    // `kept` lists them in the order the slices met them, which this follows.
    with_value_locks(core, [&] {
      std::size_t next_kept = 0;
      for (std::size_t i = 0; i < done; ++i) {
        const IndexableObject* object = batch[i].get();
        members.insert(object->id);
        for (const auto& [name, value] : object->attributes) {
          if (name.is_private()) continue;
          static const std::shared_ptr<const NestedCapture> kNone;
          const bool recorded = next_kept < kept.size() && kept[next_kept].id == object->id &&
                                kept[next_kept].name == &name.get();
          index_value(map, object->id, name, value, recorded ? kept[next_kept++].capture : kNone);
        }
      }
      for (const Narrowing& n : narrowed) narrow(map, *n.name, *n.value, n.id);
    });
  };
  in_slices(batch.size(), batching, slice, undo);

  // The records leave under the interpreter lock (visit_items) and are
  // dropped after the lock, since their objects' finalisers may call back.
  {
    WriteGuard items_guard = py::write_lock(core.item_table->lock);
    change_or_fault([&] {
      for (const HeldObject& held : batch) records.push_back(core.item_table->table.take(held.get()->id));
      core.item_table->table.release_if_empty();
    });
  }
  check_records_follow_members(core, batch, false);
  for (HeldObject& held : batch) {
    unregister_index(held.get(), *core.attribute_map);
    held.borrow.release();
  }
}

void clear_objects(const IndexCore& core, std::vector<HeldObject>& batch) {
  // Everything goes at once: the structures are swapped out under their
  // locks and freed after them, with the interpreter lock held so that
  // their references are released on the spot rather than queued.
  AttributeMap old_map;
  Bitmap old_members;
  ItemTable old_items;
  {
    py::GilRelease release;
    WriteGuard attributes_guard = py::write_lock(core.attribute_map->lock);
    WriteGuard members_guard = py::write_lock(core.member_ids->lock);
    std::swap(old_map, core.attribute_map->map);
    std::swap(old_members, core.member_ids->ids);
  }
  {
    WriteGuard items_guard = py::write_lock(core.item_table->lock);
    std::swap(old_items, core.item_table->table);
  }
  for (HeldObject& held : batch) {
    unregister_index(held.get(), *core.attribute_map);
    held.borrow.release();
  }
}

namespace {

// Takes back the update of the first `updated` indexes of `o` from
// `old_value` to `value` under `key`, after a later one failed. One that
// fails to change back is poisoned by that failure, the state every later
// use of it reports.
[[gnu::noinline]] void revert_updates(const IndexableObject& o, std::size_t updated, const SmallString& key,
                                      const PyValue* old_value, const PyValue& value,
                                      std::span<const DisplacedCaptures> displaced) {
  for (std::size_t k = 0; k < updated; ++k) {
    std::shared_ptr<AttributeMapCell> map = o.index_refs[k].map.lock();
    if (!map) continue;
    try {
      WriteGuard guard = py::write_lock(map->lock);
      change_or_fault([&] {
        revert_attribute(map->map, key, old_value, value, o.id, displaced.empty() ? DisplacedCaptures{} : displaced[k]);
      });
    } catch (const std::exception&) {
      // Poisoned (or found so): nothing more to do for it. (A forced
      // unwind ending the thread goes on.)
    }
  }
}

}  // namespace

void update_object_indexes(const IndexableObject& o, const SmallString& key, const PyValue* old_value,
                           const PyValue& captured, const std::shared_ptr<const NestedCapture>& nested, bool displaces) {
  // The snapshots an update displaces are kept for an undo, one entry per
  // index.
  absl::InlinedVector<DisplacedCaptures, 2> displaced;
  std::size_t updated = 0;
  try {
    for (const IndexRef& ref : o.index_refs) {
      if (std::shared_ptr<AttributeMapCell> map = ref.map.lock()) {
        WriteGuard guard = py::write_lock(map->lock);
        if (displaces) displaced.push_back(captures_displaced_by(map->map, key, old_value, captured, o.id));
        change_or_fault([&] { update_attribute(map->map, key, old_value, captured, o.id, nested); });
      } else if (displaces) {
        displaced.emplace_back();
      }
      ++updated;
    }
  } catch (const std::exception&) {
    revert_updates(o, updated, key, old_value, captured, displaced);
    throw;
  }
}

}  // namespace quorvane
