#pragma once
// The library's RtpSenderBase::SetEncoderSelector frees the selector it held before it hands the
// new one to the media channel, and until the channel has recreated its send stream the old
// stream's encoder queue may still call the freed one. So a selector the library lets go of while
// its sender is inside one of our SetEncoderSelector calls is kept until the last such call on
// that sender has returned (the call is synchronous and the old encoder is gone by then); one let
// go of at any other time, as the library's sender ends, is destroyed at once.
namespace livekit_ffi {

// Marks `sender` (the library sender's address, only a key) as inside a SetEncoderSelector call
// for the guard's lifetime. Guards on one sender may overlap: two wrappers may wrap it.
class SelectorSwapGuard {
 public:
  explicit SelectorSwapGuard(const void* sender);
  ~SelectorSwapGuard();  // destroys the selectors kept for the sender when it is the last guard
  SelectorSwapGuard(const SelectorSwapGuard&) = delete;
  SelectorSwapGuard& operator=(const SelectorSwapGuard&) = delete;

 private:
  const void* sender_;
};

// Where a selector of `sender` is let go of: while a guard on `sender` lives, keeps `object` for
// `destroy` (called outside the lock) and returns true; otherwise returns false and the caller
// destroys it.
bool keep_during_selector_swap(const void* sender, void* object, void (*destroy)(void*));

}  // namespace livekit_ffi
