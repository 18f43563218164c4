#pragma once

#include <dlfcn.h>

namespace zelvane {

// A system library opened on first use, so that the words that never need it start without
// it: its functions are bound one by one, and the set is complete only when the library was
// found and every function in it. Never closed: the functions live as long as the process.
class SharedLibrary {
  public:
    explicit SharedLibrary(const char* file) : handle_(::dlopen(file, RTLD_NOW | RTLD_LOCAL)) {
        complete_ = handle_ != nullptr;
    }

    // Sets `function` to the library's `name`; a missing one leaves the set incomplete.
    template <class Function> SharedLibrary& bind(Function& function, const char* name) {
        function = handle_ ? reinterpret_cast<Function>(::dlsym(handle_, name)) : nullptr;
        complete_ = complete_ && function;
        return *this;
    }

    bool complete() const { return complete_; }

  private:
    void* handle_;
    bool complete_;
};

} // namespace zelvane
