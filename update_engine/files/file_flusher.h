#pragma once
// Flushing many files to the disk at once. Logs under "FileFlusher".
#include <string>
#include <vector>

// Flushes every file, many at a time: a flush is a wait on the disk, and flushes that wait
// together are committed together. Many files of one folder are flushed by one flush of their
// file system instead, which reaches every file written there. Throws unicore::exception naming
// a file that could not be flushed (the rest may be left unflushed); after a whole file system's
// flush, only when that flush failed.
void FlushFiles(const std::vector<std::wstring>& paths);
