#pragma once
// Whether the main application runs: it holds the mutex "Local\Orvo" while it runs.

// Opens the mutex as an existing object and closes it at once; the probe never creates it, so
// a main application starting meanwhile never finds it made by someone else.
bool IsOrvoRunning();
