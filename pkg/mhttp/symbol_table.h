// SymbolTable: the function symbols of the running executable, read from
// its ELF file (/proc/self/exe: still the running one after a self-update
// replaced the file), at the addresses they run at in this process. The
// profiling pages answer symbol lookups with it; addresses outside the
// executable fall back to the dynamic loader's view of shared libraries.
//
//   auto table = SymbolTable::ForThisProcess();
//   if (table) std::optional<std::string> name = table->Lookup(address);
//
// The table lives only as long as a request needs it, so that the names
// of a large executable are not kept in memory for good.
//
// Thread safety: a built table is read-only; any thread may use it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/merrors/error.h"

namespace spedra::mhttp {

class SymbolTable {
 public:
  // The executable's symbol table (its .symtab, or the dynamic symbols
  // of a stripped file).
  static merrors::Result<SymbolTable> ForThisProcess();
  // The symbols of the ELF file `path` as loaded `bias` bytes above its
  // link-time addresses.
  static merrors::Result<SymbolTable> FromFile(const std::string& path, uintptr_t bias);

  // Function symbols known.
  size_t size() const { return symbols_.size(); }
  // The readable (demangled) name of the function that holds `address`.
  std::optional<std::string> Lookup(uintptr_t address) const;

 private:
  struct Symbol {
    uintptr_t start;
    uintptr_t size;  // 0: up to the next symbol
    uint32_t name;   // offset in names_
  };
  std::vector<Symbol> symbols_;  // by start
  std::string names_;            // NUL-terminated names
};

}  // namespace spedra::mhttp
