/*
 * Prints the field table as help in three columns: name, type and description. Help measures the
 * terminal and hands over to HelpAtWidth, which picks the fields, sizes the columns from the
 * picked rows alone and writes the laid-out table to the given stream. The output therefore
 * depends on the terminal only through the width argument.
 */
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include "internal/config/config.h"
#include "internal/config/fields.h"
#include "internal/config/text_layout.h"
#include "pkg/mtext/wrap.h"
#include "product.h"

namespace spedra::config {

namespace {

// The width of the terminal on standard output, 80 without one.
int TerminalWidth() {
  // A failed ioctl, as when output goes to a pipe, and a terminal that reports zero columns both
  // end in the fallback.
  struct winsize ws {};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

}  // namespace

merrors::Status Config::Help(std::ostream& out, const std::vector<std::string>& names) const {
  return HelpAtWidth(out, names, TerminalWidth());
}

merrors::Status Config::HelpAtWidth(std::ostream& out, const std::vector<std::string>& names, int width) const {
  std::vector<const FieldDescriptor*> listed;
  for (const auto& d : Fields()) {
    // An empty list selects every field. Otherwise rows keep the order of Fields(), not that of
    // the request, and a name without a field adds no row.
    if (!names.empty() && std::find(names.begin(), names.end(), d.name) == names.end()) continue;
    if (d.name == "PolicyRequired" && !TestBuild()) continue;
    listed.push_back(&d);
  }
  size_t name_width = 0;
  size_t type_width = 0;
  for (const auto* d : listed) {
    name_width = std::max(name_width, mtext::DisplayWidth(d->name));
    type_width = std::max(type_width, mtext::DisplayWidth(d->TypeName()));
  }
  // The description gets what the two other columns and the blanks leave;
  // a very narrow terminal still gets a readable column.
  const long description = static_cast<long>(width) - static_cast<long>(name_width) - static_cast<long>(type_width) - 3;
  // The minimum of 4 fits the headings "Name" and "Type". With width 80, longest name 20 and
  // longest type 8, the description gets 80 - 20 - 8 - 3 = 49; at width 40 it would get 9 and is
  // raised to 20. The subtraction is signed, so a negative rest also becomes 20 instead of
  // wrapping to a huge size_t.
  const std::vector<size_t> widths = {
      std::max<size_t>(name_width, 4),
      std::max<size_t>(type_width, 4),
      static_cast<size_t>(std::max<long>(description, 20)),
  };
  std::vector<std::vector<std::string>> rows;
  rows.push_back({"Name", "Type", "Description"});
  for (const auto* d : listed) {
    rows.push_back({std::string(d->name), std::string(d->TypeName()), std::string(d->help)});
  }
  out << LayoutTable(rows, widths);
  out.flush();
  // Checked after the flush, since buffered output may fail only then.
  if (!out) return merrors::Failf("write error");
  return {};
}

}  // namespace spedra::config
