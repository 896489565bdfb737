// Inside the test-only preload library: what its two sources share.
#pragma once

namespace fsshim {

/// The next definition of the symbol `name` after the library's own (the C library's).
void* NextSymbol(const char* name);
/// `NextSymbol` as a function of type F.
template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(NextSymbol(name));
}
/// Raises the signal of KELVANE_SHIM_RAISE when it names `function`, once.
void MaybeRaise(const char* function);

}  // namespace fsshim
