// One owner for an open file descriptor: closed when its owner goes, handed on by moving.
#pragma once

namespace utils {

/// An open file descriptor (or none, -1) that closes itself when it goes; moving hands it on.
struct Fd {
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}  ///< takes `fd` over (a negative value holds none)
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept;  ///< closes what it held, takes `other`'s
  ~Fd();                                ///< closes it, if any

  int Get() const { return fd_; }           ///< the descriptor, still owned here; -1 for none
  bool Valid() const { return fd_ >= 0; }  ///< one is held
  int Release();                            ///< hands the descriptor over to the caller; holds none after
  void Reset(int fd = -1);                  ///< closes what it held (the result unlooked at), takes `fd`
  /// Closes it now and gives close(2)'s result (0, or -1 with errno), which a file system may use
  /// to report a failed write; 0 when none was held.
  int Close();

 private:
  int fd_ = -1;
};

}  // namespace utils
