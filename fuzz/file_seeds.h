// The seed corpora of the fuzz targets that read requests, answers and files (HTTP requests, JSON
// texts, coin files, the configuration file, locker answers, directory answers, task files and
// receipts), written by the product's own writers where it has them. Called by fuzz_corpus.
// Test-only; single thread; changes the data root (to a scratch folder under `out`, removed after).
#pragma once
#include <string>

// Writes `<out>/<target>/*` for each of those targets. The number of seeds written, or -1.
int write_file_seeds(const std::string& out);
