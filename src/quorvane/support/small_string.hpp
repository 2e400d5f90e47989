// Immutable UTF-8 string for attribute names and paths: up to 23 bytes live
// inline, longer text in one shared, reference-counted buffer, so copying a
// name never allocates and copying a long path costs one atomic increment.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>

#include "fixed_hash.hpp"

namespace quorvane {

class SmallString {
 public:
  static constexpr std::size_t kInlineCapacity = 23;

  SmallString() noexcept { set_inline_length(0); }
  explicit SmallString(std::string_view text) { assign(text); }
  SmallString(const SmallString& other) noexcept { copy_from(other); }
  SmallString(SmallString&& other) noexcept {
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    other.set_inline_length(0);
  }
  SmallString& operator=(const SmallString& other) noexcept {
    if (this != &other) {
      release();
      copy_from(other);
    }
    return *this;
  }
  SmallString& operator=(SmallString&& other) noexcept {
    if (this != &other) {
      release();
      std::memcpy(bytes_, other.bytes_, sizeof bytes_);
      other.set_inline_length(0);
    }
    return *this;
  }
  ~SmallString() { release(); }

  std::string_view view() const noexcept {
    if (is_inline()) return {bytes_, static_cast<std::size_t>(bytes_[kTagByte])};
    const Heap* h = heap();
    return {h->data, h->size};
  }
  operator std::string_view() const noexcept { return view(); }
  std::size_t size() const noexcept { return view().size(); }
  bool empty() const noexcept { return size() == 0; }
  bool is_inline() const noexcept { return static_cast<unsigned char>(bytes_[kTagByte]) != kHeapTag; }
  // Names beginning with "_" are private: stored on the object, never indexed.
  bool is_private() const noexcept {
    std::string_view v = view();
    return !v.empty() && v.front() == '_';
  }

  friend bool operator==(const SmallString& a, const SmallString& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const SmallString& a, std::string_view b) noexcept { return a.view() == b; }

 private:
  struct Heap {
    std::atomic<std::uint32_t> refs;
    std::size_t size;
    char data[1];
  };
  static constexpr std::size_t kTagByte = 23;
  static constexpr unsigned char kHeapTag = 0xFF;

  void set_inline_length(std::size_t n) noexcept { bytes_[kTagByte] = static_cast<char>(n); }
  Heap* heap() const noexcept {
    Heap* h;
    std::memcpy(&h, bytes_, sizeof h);
    return h;
  }
  void assign(std::string_view text) {
    if (text.size() <= kInlineCapacity) {
      // An empty view may carry a null pointer, which memcpy must not see.
      if (!text.empty()) std::memcpy(bytes_, text.data(), text.size());
      set_inline_length(text.size());
      return;
    }
    void* raw = ::operator new(sizeof(Heap) + text.size());
    Heap* h = new (raw) Heap;
    h->refs.store(1, std::memory_order_relaxed);
    h->size = text.size();
    std::memcpy(h->data, text.data(), text.size());
    std::memcpy(bytes_, &h, sizeof h);
    bytes_[kTagByte] = static_cast<char>(kHeapTag);
  }
  void copy_from(const SmallString& other) noexcept {
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    if (!is_inline()) heap()->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept {
    if (is_inline()) return;
    Heap* h = heap();
    if (h->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      h->~Heap();
      ::operator delete(h);
    }
    set_inline_length(0);
  }

  char bytes_[24];
};

static_assert(sizeof(SmallString) == 24);

// Transparent hashing so that maps keyed by names can be probed with a
// string_view taken straight from a Python str.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return hash_bytes(s); }
  std::size_t operator()(const SmallString& s) const noexcept { return hash_bytes(s.view()); }
};

struct NameEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
  bool operator()(const SmallString& a, std::string_view b) const noexcept { return a.view() == b; }
  bool operator()(std::string_view a, const SmallString& b) const noexcept { return a == b.view(); }
  bool operator()(const SmallString& a, const SmallString& b) const noexcept { return a.view() == b.view(); }
};

}  // namespace quorvane
