#pragma once
// A heap-allocated record carried by pointer through a link's queues. The
// deleter is bound where the record is made, so code that only moves a box
// (the I/O channel, the I/O thread's reports) needs no more than a
// declaration of the record: the hub's request origins travel through the
// I/O thread without the machine floor seeing inside them.

#include <memory>
#include <utility>

namespace tessaline::machine {

template <typename T>
struct BoxDeleter {
    void (*destroy)(T*) = nullptr;
    void operator()(T* record) const {
        if (destroy != nullptr) destroy(record);
    }
};

template <typename T>
using Boxed = std::unique_ptr<T, BoxDeleter<T>>;

// Needs the whole record; call it where the record is defined.
template <typename T, typename... Args>
Boxed<T> make_boxed(Args&&... args) {
    return Boxed<T>(new T(std::forward<Args>(args)...), BoxDeleter<T>{[](T* record) { delete record; }});
}

}  // namespace tessaline::machine
