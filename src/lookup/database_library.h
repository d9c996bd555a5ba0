// The client library's process-wide set-up, which is not thread safe: done
// once in main before any thread exists, and undone at its end.
#pragma once

namespace vireod {

class DatabaseLibrary {
 public:
  DatabaseLibrary();
  ~DatabaseLibrary();
  DatabaseLibrary(const DatabaseLibrary&) = delete;
  DatabaseLibrary& operator=(const DatabaseLibrary&) = delete;
};

}  // namespace vireod
