// Lets a GIO completion or a timer find the object that started it, or
// learn that the object is gone: the object holds an Alive, each callback a
// Link made from it.
#pragma once

#include <memory>

namespace vevo::sip {

class Alive {
 public:
  template <typename T> struct Link {
    T *self;
    std::weak_ptr<char> alive;
    T *get() const { return alive.expired() ? nullptr : self; }
  };
  // Heap-allocated; the callback takes it back with std::unique_ptr.
  template <typename T> Link<T> *link(T *self) const { return new Link<T>{self, token_}; }

 private:
  std::shared_ptr<char> token_ = std::make_shared<char>();
};

}  // namespace vevo::sip
