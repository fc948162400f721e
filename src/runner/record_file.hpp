#pragma once

#include "platform/files.hpp"
#include "util/json_fields.hpp"
#include "util/result.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace pm::runner {

// The small files of the worker's own beside the workspace lock (usage
// pauses, failed ends in a row) hold one list of records, one per key. They
// are read whole, and a missing, damaged or oversized file holds none; they
// are written whole and atomically, so a crash leaves the old file or the
// new one.

// The record of `key` in `records`, or nullptr.
template <class Record>
Record* FindRecord(std::vector<Record>& records,
                   std::string Record::*key,
                   const std::string& value) {
  const auto it =
      std::find_if(records.begin(), records.end(), [&](const Record& r) {
        return r.*key == value;
      });
  return it == records.end() ? nullptr : &*it;
}

// The file's records with `held` (what this process recorded, which the file
// may not have taken) laid over them by key.
template <class File, class Record, class Table>
std::vector<Record> ReadRecordsHeldOver(const std::string& path,
                                        std::uint64_t max_bytes,
                                        const Table& table,
                                        std::vector<Record> File::*list,
                                        std::string Record::*key,
                                        const std::vector<Record>& held) {
  std::vector<Record> records;
  auto info = platform::Stat(path);
  if (info && !info->is_dir && info->size <= max_bytes) {
    if (auto text = platform::ReadFile(path)) {
      File parsed;
      if (json::ParseInto(*text, parsed, table)) {
        records = std::move(parsed.*list);
      }
    }
  }
  for (const Record& mine : held) {
    if (Record* r = FindRecord(records, key, mine.*key)) {
      *r = mine;
    } else {
      records.push_back(mine);
    }
  }
  return records;
}

// The text WriteRecordFile writes.
template <class File, class Table>
std::string EncodeRecordFile(const File& file, const Table& table) {
  json::Writer w(2);
  json::Write(w, file, table);
  std::string text = w.Take();
  text += '\n';
  return text;
}

template <class File, class Table>
util::Status WriteRecordFile(const std::string& path,
                             const File& file,
                             const Table& table) {
  return platform::WriteFileAtomic(path, EncodeRecordFile(file, table), 0644);
}

}  // namespace pm::runner
