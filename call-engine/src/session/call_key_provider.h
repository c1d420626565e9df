#pragma once
// The key provider of encrypted calls. Every participant of a call must derive its keys alike,
// so the engine and anything that joins a call beside it (tests, tools) make it here.
//
// Threads: any; the provider it makes is shared by every room and takes its own lock.
// Cancellation: nothing awaits. Errors: none.
#include "room/e2ee/manager.h"

namespace zorv_call::session {

// Per-participant keys, ratchet window 10, HKDF with the calls' 20-byte salt, a ring of 256
// keys and no limit on decryption failures. Any thread.
livekit::room::e2ee::KeyProvider make_call_key_provider();

}  // namespace zorv_call::session
