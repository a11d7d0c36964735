// Counts one integer field of a persist directory's configuration up, one
// UpdateFile per step: `file_update_helper PERSIST_DIR FIELD N`. The file
// update test runs several at once, each on its own field; a save that
// lost another process's step would leave a count short.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/config/fields.h"
#include "internal/config/file_update.h"

int main(int argc, char** argv) {
  namespace config = spedra::config;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PERSIST_DIR FIELD N\n", argv[0]);
    return 2;
  }
  const config::FieldDescriptor* field = config::FindField(argv[2]);
  if (field == nullptr || field->Kind() != config::FieldKind::kInt) {
    std::fprintf(stderr, "%s is no integer field\n", argv[2]);
    return 2;
  }
  const long steps = std::strtol(argv[3], nullptr, 10);
  for (long i = 0; i < steps; ++i) {
    auto saved = config::UpdateFile(argv[1], config::DefaultFileName(), [field](config::Config& c) {
      field->Set(c, std::get<int64_t>(field->Get(c)) + 1);
      return spedra::merrors::Status();
    });
    if (!saved) {
      std::fprintf(stderr, "%s\n", saved.error().Message().c_str());
      return 3;
    }
  }
  return 0;
}
