// The pools the Python-reference boxes come from (see box.hpp).
#include "box.hpp"

#include <new>

namespace quorvane::py {

namespace {

// Free boxes of each size, linked through their `object` field. Touched only
// under the interpreter lock.
PyBox* g_free_boxes[2] = {nullptr, nullptr};
constexpr std::size_t kChunkBytes = 16 * 1024;

template <class Box>
Box* take_box(std::uint8_t size_class, PyObject* object) {
  PyBox*& head = g_free_boxes[size_class];
  if (!head) {
    // Chunks are never returned: a pool stays at the peak number of boxes
    // in use, each costing its size with no allocator header.
    constexpr std::size_t count = kChunkBytes / sizeof(Box);
    auto* chunk = static_cast<Box*>(::operator new(sizeof(Box) * count));
    for (std::size_t i = 0; i < count; ++i) {
      Box* box = new (&chunk[i]) Box{};
      box->size_class = size_class;
      box->object = reinterpret_cast<PyObject*>(head);
      head = box;
    }
  }
  auto* box = static_cast<Box*>(head);
  head = reinterpret_cast<PyBox*>(box->object);
  box->refs.store(1, std::memory_order_relaxed);
  box->object = Py_NewRef(object);
  return box;
}

}  // namespace

PyBox* allocate_box(PyObject* object) { return take_box<PyBox>(0, object); }
WideBox* allocate_wide_box(PyObject* object) { return take_box<WideBox>(1, object); }

void free_box(PyBox* box) noexcept {
  PyBox*& head = g_free_boxes[box->size_class];
  box->object = reinterpret_cast<PyObject*>(head);
  head = box;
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
