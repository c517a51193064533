#pragma once
// Folders and file names of the local update repository (packages, deltas, statistics, uploads).
