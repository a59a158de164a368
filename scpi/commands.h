// The instrument's command table: one row per command with its handlers, and what a handler may
// do with the session that runs it. The reference in the manual is made from this table.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "scpi/errors.h"
#include "scpi/instrument.h"
#include "scpi/parser.h"
#include "scpi/registers.h"

namespace ondix::scpi {

inline constexpr const char* Maker = "Ondix";
inline constexpr const char* ModelName = "Ondix-1";
inline constexpr const char* ScpiVersion = "1999.0";

// How a command waits, and so what a message that comes meanwhile does.
enum class Wait {
  Device,     // for its exchange: the next message waits its turn
  Operation,  // *OPC?: a new message interrupts it (-410)
  Command,    // *WAI: the next message waits its turn
};

// Ends a wait, once, on the event loop: with the command's answer, its error, or neither.
using Resume = std::function<void(std::optional<std::string> answer, const Error* error)>;

// What a handler sees of the session running it.
class CommandContext {
 public:
  virtual ~CommandContext() = default;
  virtual const Unit& Command() const = 0;
  virtual Instrument& Generator() = 0;
  virtual Registers& Status() = 0;
  // The same, for a callback that may outlive the session.
  virtual std::weak_ptr<Registers> StatusLater() = 0;
  virtual const std::string& Version() const = 0;
  // The client, as the log names it.
  virtual const std::string& Client() const = 0;
  // It holds the instrument's lock, alone or shared.
  virtual bool HoldsLock() const = 0;
  virtual void Answer(std::string text) = 0;
  // The session stops running units until the returned Resume is called.
  virtual Resume Suspend(Wait wait) = 0;
};

struct CommandRow {
  const char* pattern;                  // mnemonics by level: [X] optional, X|Y either; "*IDN" for a common one
  void (*set)(CommandContext& call);    // none: no command form
  void (*query)(CommandContext& call);  // none: no query form
  // For the reference, with {points}, {dwell}, {passes} and the other limits' names filled in
  // from domain/limits.h.
  const char* parameters;
  const char* summary;
  const char* queryParameters = "";  // what the query takes, for the reference
};

std::span<const CommandRow> CommandTable();
// How many parameters a form takes, read from its row's syntax (the reference's column, so that
// the two never disagree): none for "", none or one for "[...]", one or more for a list
// "<x>{,<x>}", else one. The session checks it before the handler runs: fewer is -109, more -108.
struct Arity {
  std::size_t least = 0, most = 0;
};
Arity ArityOf(std::string_view syntax);
// A row's pattern by level: the forms a level may take, and whether it may be left out. The one
// reading of patterns: the matcher's, the reference's and the tests'.
struct PatternLevel {
  std::vector<std::string> forms;
  bool optional;
};
std::vector<PatternLevel> ParsePattern(const char* pattern);
const CommandRow* FindCommand(const Unit& unit);

// A handler's refusal: thrown, and queued by the session.
[[noreturn]] void Refuse(int code, std::string info = {});

}  // namespace ondix::scpi
