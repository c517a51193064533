#pragma once
// The one way a whole file is replaced: the bytes go to a temporary file in the same folder, made
// exclusively (never through a link or over anything but a leftover regular file), are flushed
// to the disk, and the temporary is then moved over the target with the folder flushed, so that a
// crash leaves the old contents or the new ones under the target's name, never a torn or empty
// file.
#include <cstddef>
#include <string>

#include "platform/base/types.h"

namespace platform {

// Replaces path with bytes through temp (a name in path's folder; a regular file left there by
// a writer that died is deleted first). False with the last error set when the temporary cannot
// be made (ERROR_FILE_EXISTS when a link, folder or device stands at its name: it is left as it
// is), written, flushed or moved; path is then as it was and no temporary of ours is left. Also
// false when the folder's flush after the move fails: path then holds the new bytes, but a crash
// may still bring the old ones back.
bool ReplaceFileDurably(const std::wstring& path, const std::wstring& temp, const std::string& bytes);

// Makes a new file at path holding the bytes, exclusively (never through a link or over anything
// at the name), not flushed: for a folder whose owner flushes what it keeps. The cheapest create
// there is: one conversion of the path, one open, the writes, one status, one close; the file is
// not entered in the share table (no handle of it outlives the call). written is the file's write
// time, read from the open file. False with the last error set (ERROR_FILE_EXISTS when anything
// stands at the name), and nothing of ours left at path.
bool WriteNewFile(const std::wstring& path, const char* bytes, size_t size, FILETIME& written);

// Flushes to the disk all that was written to the file system holding folder, so every file in
// it: one wait however many files there are, though it waits for other writers' data too. False
// with the last error set when the folder cannot be opened or the flush fails.
bool FlushFileSystemOf(const std::wstring& folder);

// Swaps two folders of one file system in one step, durably: what first holds is flushed, then
// each takes the other's place, and the folders holding them are flushed. The folder that comes
// to second's place is given second's permission bits first. Refused (ERROR_ACCESS_DENIED) when
// the two differ in owner or group or either carries an access list, so that no one gains or
// loses access; ERROR_DIRECTORY when either is no folder; ERROR_NOT_SUPPORTED where the file
// system cannot swap. A failed flush fails the call with its error, the two swapped back. On
// failure neither has moved (first may have taken second's bits).
bool ExchangeFolders(const std::wstring& first, const std::wstring& second);

// Flushes a folder's entries (the names made, moved or deleted in it) to the disk. False with
// the last error set when the folder cannot be opened or the flush fails.
bool FlushFolder(const std::wstring& folder);

}  // namespace platform
