#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/services/sql.h"

namespace tavelo {

// The page's full-text search index, kept in "sqlite:search.db" so that a start
// with many notes reads it back instead of indexing every note again. The page
// folds and encodes the terms; the file only stores and matches them.
std::map<std::string, std::vector<platform::Migration>> search_migrations();

}  // namespace tavelo
