/*
 * Fills a roff manual-page template line by line, copying each line unless it is a name between
 * percent signs, which Part replaces with roff built from the CLI11 option tables. Part gives a
 * synopsis line for each subcommand, the main app's own option list, or a sub-section for each
 * subcommand's options. Shown filters options the same way in all three, so the page and --help
 * drop the same hidden options.
 */
#include "cli/manual_page.h"

#include <istream>
#include <ostream>
#include <sstream>

#include "scpi/reference.h"

namespace ondix::cli {

namespace {

using scpi::Roff;

// CLI11 hides an option whose group is empty, so the page hides it too; --help is left out by
// name.
bool Shown(const CLI::Option* o) { return !o->get_group().empty() && o->get_name() != "--help"; }

std::string Names(const CLI::Option* o) {
  std::string names;
  // Each name is bold, with its hyphens escaped and ", " between names: -d with --device gives
  // "\fB\-d\fR, \fB\-\-device\fR".
  for (const std::string& s : o->get_snames()) names += (names.empty() ? "" : ", ") + ("\\fB\\-" + Roff(s) + "\\fR");
  for (const std::string& l : o->get_lnames()) names += (names.empty() ? "" : ", ") + ("\\fB\\-\\-" + Roff(l) + "\\fR");
  return names;
}

std::string Value(const CLI::Option* o) {
  const std::string type = o->get_type_name();
  // A flag has no type name and so gets no italic value after its names.
  return type.empty() ? "" : " \\fI" + Roff(type) + "\\fR";
}

// An option taking more than one value, such as one bound to a vector, is marked with "..." in the
// synopsis.
bool Repeats(const CLI::Option* o) { return o->get_items_expected_max() > 1; }

// [--listen ADDR:PORT] for an option, FREQ or [START] for an argument.
std::string Synopsis(const CLI::Option* o) {
  // Positionals show as an italic name, bracketed unless required.
  if (!o->nonpositional()) {
    const std::string name = "\\fI" + Roff(o->get_name()) + "\\fR" + (Repeats(o) ? "..." : "");
    return o->get_required() ? name : "[" + name + "]";
  }
  // Only the first long name, or with none the first short one, stands for the option in the
  // synopsis.
  const std::string first =
      o->get_lnames().empty() ? "\\-" + o->get_snames().front() : "\\-\\-" + Roff(o->get_lnames().front());
  return "[\\fB" + first + "\\fR" + Value(o) + "]" + (Repeats(o) ? "..." : "");
}

void List(const CLI::App& app, std::ostream& out) {
  for (const CLI::Option* o : app.get_options()) {
    if (!Shown(o)) continue;
    out << ".TP\n" << (o->nonpositional() ? Names(o) + Value(o) : "\\fI" + Roff(o->get_name()) + "\\fR") << '\n';
    out << Roff(o->get_description()) << '\n';
  }
}

std::string Part(const CLI::App& app, const std::string& part) {
  std::ostringstream out;
  if (part == "SYNOPSIS") {
    // The predicate accepts every subcommand, so each gets its own synopsis line, which ".br"
    // ends.
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
      out << ".B " << Roff(app.get_name()) << "\n[\\fIOPTION\\fR]... \\fB" << Roff(sub->get_name()) << "\\fR";
      for (const CLI::Option* o : sub->get_options())
        if (Shown(o)) out << ' ' << Synopsis(o);
      out << "\n.br\n";
    }
  } else if (part == "OPTIONS") {
    List(app, out);
  } else {
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
      // A subcommand with no shown option gets no .SS heading at all.
      if (sub->get_options([](const CLI::Option* o) { return Shown(o); }).empty()) continue;
      out << ".SS " << Roff(sub->get_name()) << '\n';
      List(*sub, out);
    }
  }
  return out.str();
}

}  // namespace

void WriteManualPage(const CLI::App& app, std::istream& in, std::ostream& out) {
  for (std::string line; std::getline(in, line);) {
    // The length test leaves "%%" as text. Only SYNOPSIS and OPTIONS are matched by name, so
    // %COMMAND_OPTIONS%, or any other %NAME%, gives the per-command lists.
    if (line.size() > 2 && line.front() == '%' && line.back() == '%')
      out << Part(app, line.substr(1, line.size() - 2));
    else
      out << line << '\n';
  }
}

}  // namespace ondix::cli
