/*
 * Plants and reads back whole files, byte for byte, for mirror tests.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "../must.h"
#include "lib/mirror/vault.h"

// Files as another program makes them.
inline void put(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  // Rewrites in place; the temporary stream closes here, flushing before put returns.
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string slurp(const std::filesystem::path& path) { return must(tavelo::mirror::read_file(path)); }
