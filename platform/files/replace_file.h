#pragma once
// The one way a whole file is replaced: the bytes go to a temporary file in the same folder, made
// exclusively (never through a link or over anything but a leftover regular file), are flushed
// to the disk, and the temporary is then moved over the target with the folder flushed, so that a
// crash leaves the old contents or the new ones under the target's name, never a torn or empty
// file.
#include <cstddef>
#include <functional>
#include <string>

#include "platform/base/types.h"

namespace platform {

// What a durable move did. The folder is flushed after the rename, so a failed flush leaves the
// move made (it is never undone): the new names stand, though a crash may still take them back.
enum class MoveResult {
    kNotMoved,         // nothing moved (the last error says why)
    kMovedNotFlushed,  // moved; the folder's flush failed (the last error)
    kMoved,            // moved and flushed
};

// MoveFileExW(from, to, flags | MOVEFILE_WRITE_THROUGH), telling a move whose flush failed from
// one that was not made.
[[nodiscard]] MoveResult MoveFileDurably(const std::wstring& from, const std::wstring& to, DWORD flags);

// Replaces path with bytes through temp (a name in path's folder; a regular file left there by
// a writer that died is deleted first). kNotMoved with the last error set when the temporary
// cannot be made (ERROR_FILE_EXISTS when a link, folder or device stands at its name: it is left
// as it is), written, flushed or moved; path is then as it was and no temporary of ours is left.
// kMovedNotFlushed when the folder's flush after the move fails: path holds the new bytes.
[[nodiscard]] MoveResult ReplaceFileDurably(const std::wstring& path, const std::wstring& temp,
                                            const std::string& bytes);

// Makes a new file at path holding the bytes, exclusively (never through a link or over anything
// at the name), not flushed: for a folder whose owner flushes what it keeps. The cheapest create
// there is: one conversion of the path, one open, the writes, one status, one close; the file is
// not entered in the share table (no handle of it outlives the call). written is the file's write
// time, read from the open file. False with the last error set (ERROR_FILE_EXISTS when anything
// stands at the name), and nothing of ours left at path: a file that took the name meanwhile (a
// move of the file functions over it) is never removed.
bool WriteNewFile(const std::wstring& path, const char* bytes, size_t size, FILETIME& written);

// Test hook: fault(osPath) is asked before WriteNewFile writes the file it made; an errno it
// returns fails the write with it, 0 lets it run. Null removes it.
void SetNewFileWriteFaultForTesting(std::function<int(const std::string& osPath)> fault);

// Flushes to the disk all that was written to the file system holding folder, so every file in
// it: one wait however many files there are, though it waits for other writers' data too. False
// with the last error set when the folder cannot be opened or the flush fails.
bool FlushFileSystemOf(const std::wstring& folder);

// Swaps two folders of one file system in one step, durably: what first holds is flushed, then
// each takes the other's place, and the folders holding them are flushed. The folder that comes
// to second's place is given second's permission bits first. Refused (ERROR_ACCESS_DENIED) when
// the two differ in owner or group or either carries an access list, so that no one gains or
// loses access; ERROR_DIRECTORY when either is no folder; ERROR_NOT_SUPPORTED where the file
// system cannot swap. kNotMoved with the last error set when neither has moved (first may have
// taken second's bits), also when the flush before the swap fails; kMovedNotFlushed when the
// flush of the folders holding them fails after the swap, which stands.
[[nodiscard]] MoveResult ExchangeFolders(const std::wstring& first, const std::wstring& second);

// Flushes a folder's entries (the names made, moved or deleted in it) to the disk. False with
// the last error set when the folder cannot be opened or the flush fails.
bool FlushFolder(const std::wstring& folder);

}  // namespace platform
