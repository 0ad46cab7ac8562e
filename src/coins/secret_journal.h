// Journals that hold secret numbers (proposed authenticity numbers of a POWN or a change) are
// kept at rest like coin files: while the installed session says the wallet is encrypted, a
// journal is written sealed with AES-256-GCM under the session's confirmed key, tagged with that
// key's salt, and read back through the session's key for the salt. Journals written in the clear
// (before encryption began, or in a plaintext wallet) are read as they are. The journal's own
// module keeps its format; these two functions only wrap the bytes. Any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/result_code.h"
#include "base/secret.h"

// How a journal write treats a file already at its path.
enum class JournalWrite {
  kReplace,    // the new content replaces the journal (each later write of a run)
  kCreateNew,  // the first write of a run: a file already there is never replaced (RC_FILE)
};

// Writes `n` bytes to `path` durably: sealed when the write gate is closed, as they are otherwise.
// RC_OK; RC_INVALID_PARAM; RC_LOCKED (encrypted wallet without a CONFIRMED session: the numbers
// are not written in the clear beside encrypted coins); RC_ENCRYPTION; RC_FILE (also kCreateNew
// finding a file at `path`, which is left as it was).
ResultCode secret_journal_write(const std::string& path, const uint8_t* data, size_t n,
                                JournalWrite mode = JournalWrite::kReplace);
// Reads a journal of at most `max_bytes` (after unsealing) into `out`. RC_OK; RC_INVALID_PARAM;
// RC_NOT_FOUND; RC_FILE; RC_LOCKED or RC_KEY_UNCONFIRMED (sealed, no key for its salt);
// RC_CORRUPT_FILE (sealed and its tag does not check).
ResultCode secret_journal_read(const std::string& path, size_t max_bytes, Secret* out);
// The salt a sealed journal was sealed under: RC_OK; RC_NOT_FOUND when the file is not sealed (or
// missing); RC_FILE.
ResultCode secret_journal_salt(const std::string& path, uint8_t salt[16]);
// True when `key` (32 bytes) opens the sealed journal at `path`: its tag checks, so the key is the
// one the journal was sealed with, a key the session had confirmed against the servers.
bool secret_journal_opens(const std::string& path, const uint8_t* key);
