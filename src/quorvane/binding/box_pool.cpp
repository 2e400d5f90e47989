// The pools the Python-reference boxes come from (see box.hpp).
#include "box.hpp"

#include <cstddef>
#include <new>
#include <utility>

namespace quorvane::py {

namespace {

// A pool hands out boxes from 16 KiB chunks aligned to their size, so a box
// finds its chunk's header by masking its address. A chunk goes back to the
// allocator once all its boxes are free; one empty chunk per pool is kept as
// a spare so that a loop adding and removing at a chunk boundary does not
// allocate and free a chunk each time. Touched only under the interpreter
// lock.
constexpr std::size_t kChunkBytes = 16 * 1024;

struct Chunk {
  PyBox* free;          // freed boxes, linked through their `object` field
  std::uint32_t live;   // boxes handed out and not yet freed
  std::uint32_t fresh;  // boxes never handed out start at this slot
  Chunk* prev;          // neighbours in the pool's list of chunks with room
  Chunk* next;
  bool has_room_listed;
};

struct Pool {
  Chunk* with_room = nullptr;  // chunks with a free box (none empty)
  Chunk* spare = nullptr;      // at most one empty chunk
};

Pool g_pools[2];
WideBoxFinaliser g_finaliser = nullptr;

// Boxes start past the header, at the first slot it leaves free.
template <class Box>
constexpr std::uint32_t kFirstSlot = (sizeof(Chunk) + sizeof(Box) - 1) / sizeof(Box);
template <class Box>
constexpr std::uint32_t kSlots = kChunkBytes / sizeof(Box);

static_assert((kChunkBytes & (kChunkBytes - 1)) == 0, "chunks are found by masking");

inline Chunk* chunk_of(const PyBox* box) noexcept {
  return reinterpret_cast<Chunk*>(reinterpret_cast<std::uintptr_t>(box) & ~(kChunkBytes - 1));
}

void link(Pool& pool, Chunk* chunk) noexcept {
  chunk->prev = nullptr;
  chunk->next = pool.with_room;
  if (pool.with_room) pool.with_room->prev = chunk;
  pool.with_room = chunk;
  chunk->has_room_listed = true;
}

void unlink(Pool& pool, Chunk* chunk) noexcept {
  if (chunk->prev) chunk->prev->next = chunk->next;
  else pool.with_room = chunk->next;
  if (chunk->next) chunk->next->prev = chunk->prev;
  chunk->has_room_listed = false;
}

template <class Box>
Chunk* new_chunk() {
  void* memory = ::operator new(kChunkBytes, std::align_val_t{kChunkBytes});
  return new (memory) Chunk{nullptr, 0, kFirstSlot<Box>, nullptr, nullptr, false};
}

template <class Box>
Box* take_box(std::uint8_t size_class, PyObject* object) {
  Pool& pool = g_pools[size_class];
  Chunk* chunk = pool.with_room;
  if (!chunk) {
    chunk = pool.spare ? std::exchange(pool.spare, nullptr) : new_chunk<Box>();
    link(pool, chunk);
  }
  Box* box;
  if (chunk->free) {
    box = static_cast<Box*>(chunk->free);
    chunk->free = reinterpret_cast<PyBox*>(box->object);
  } else {
    box = new (reinterpret_cast<Box*>(chunk) + chunk->fresh++) Box{};
    box->size_class = size_class;
  }
  if (!chunk->free && chunk->fresh == kSlots<Box>) unlink(pool, chunk);
  ++chunk->live;
  box->refs.store(1, std::memory_order_relaxed);
  box->object = Py_NewRef(object);
  return box;
}

void give_back(Pool& pool, Chunk* chunk) noexcept {
  if (chunk->has_room_listed) unlink(pool, chunk);
  if (!pool.spare) {
    pool.spare = chunk;  // every box in it is free: on its list or never used
    return;
  }
  chunk->~Chunk();
  ::operator delete(chunk, kChunkBytes, std::align_val_t{kChunkBytes});
}

}  // namespace

PyBox* allocate_box(PyObject* object) { return take_box<PyBox>(0, object); }
WideBox* allocate_wide_box(PyObject* object) { return take_box<WideBox>(1, object); }

void set_wide_box_finaliser(WideBoxFinaliser finaliser) noexcept { g_finaliser = finaliser; }

void free_box(PyBox* box) noexcept {
  // First, while the pools are untouched: the finaliser may run Python code
  // that takes boxes.
  if (box->size_class == 1 && (box->tag & kBoxFinalised) && g_finaliser) g_finaliser(static_cast<WideBox*>(box));
  Pool& pool = g_pools[box->size_class];
  Chunk* chunk = chunk_of(box);
  box->object = reinterpret_cast<PyObject*>(chunk->free);
  chunk->free = box;
  if (--chunk->live == 0) give_back(pool, chunk);
  else if (!chunk->has_room_listed) link(pool, chunk);
}

void release_box(PyBox* box) noexcept {
  if (!may_release_now()) {
    defer_release(box);
    return;
  }
  PyObject* object = box->object;
  free_box(box);
  Py_DECREF(object);
}

}  // namespace quorvane::py
