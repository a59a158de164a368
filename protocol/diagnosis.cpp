/*
 * Maps each LinkCause to an English and a Russian reason and remedy, with platform-specific texts
 * for a missing library and for refused access. Explain finds the cause's entry and fills the
 * model code into %s and the USB id into %id. DescribeDiagnosis joins that reason, the failed call
 * from FailedCall and the remedy into one line. MeansMissing separates the causes that leave no
 * generator for this program from those where it is there but fails.
 */
#include "protocol/diagnosis.h"

#include <cstdio>

#include "protocol/model_table.h"

#ifndef ONDIX_UDEV_RULE
// The rule's file name can be set at build time; otherwise this default is joined into the Linux
// access remedies by string literal concatenation.
#define ONDIX_UDEV_RULE "70-ondix1.rules"
#endif

namespace ondix {

namespace {

// A reason and a remedy; an empty remedy makes DescribeDiagnosis leave out the remedy clause.
struct Texts {
  const char* reason;
  const char* remedy;
};

struct Entry {
  LinkCause cause;
  Texts english, russian;
};

#ifdef _WIN32
constexpr Texts NoLibraryEn = {"the USB library libusb-1.0.dll is missing or lacks an entry point",
                               "put the 64-bit libusb-1.0.dll from libusb's release beside the program"};
constexpr Texts NoLibraryRu = {"Не найдена библиотека USB libusb-1.0.dll, или в ней нет нужных функций",
                               "Положите 64-битную libusb-1.0.dll из выпуска libusb рядом с программой"};
// WinUSB opens a device for one program at a time, and a device without it cannot be opened at
// all: both come back as a refusal.
constexpr Texts AccessEn = {
    "the generator is attached but cannot be opened: it has no WinUSB driver, or another program holds it",
    "install the WinUSB driver for %id (for example with Zadig), or close the other program"};
constexpr Texts AccessRu = {
    "Генератор подключён, но открыть его не удалось: нет драйвера WinUSB, или его держит другая программа",
    "Установите для %id драйвер WinUSB (например, программой Zadig) или закройте другую программу"};
#else
constexpr Texts NoLibraryEn = {"the USB library libusb-1.0 is missing or lacks an entry point",
                               "install the package libusb-1.0-0"};
constexpr Texts NoLibraryRu = {"Не найдена библиотека USB libusb-1.0, или в ней нет нужных функций",
                               "Установите пакет libusb-1.0-0"};
constexpr Texts AccessEn = {"the generator is attached but access to it is denied",
                            "install the udev rule " ONDIX_UDEV_RULE
                            " (it comes with the program's package), then plug the generator in again"};
constexpr Texts AccessRu = {"Генератор подключён, но доступ к нему запрещён",
                            "Установите правило udev " ONDIX_UDEV_RULE
                            " (оно входит в пакет программы), затем отключите и снова подключите генератор"};
#endif

// Explain searches this table in order, and a cause with no entry gets an empty explanation.
// Explain replaces only the first %s of a reason and the first %id of a remedy.
const Entry Table[] = {
    {LinkCause::None, {"the generator answers", ""}, {"Генератор отвечает", ""}},
    {LinkCause::NoLibrary, NoLibraryEn, NoLibraryRu},
    {LinkCause::NoGenerator,
     {"no Ondix-1 generator is attached", "plug the generator in and start again"},
     {"Генератор не подключён", "Подключите генератор и запустите программу снова"}},
    {LinkCause::AccessDenied, AccessEn, AccessRu},
    {LinkCause::Busy,
     {"the generator is held by another program",
      "close the other program (an ondix1 window, ondix1ctl or its server) and start again"},
     {"Генератор занят другой программой",
      "Закройте другую программу (другое окно Ondix-1, ondix1ctl или его сервер) и запустите эту снова"}},
    {LinkCause::Unplugged,
     {"the generator was lost: it has been unplugged", "plug the generator in and start again"},
     {"Генератор был отключён", "Подключите генератор и запустите программу снова"}},
    {LinkCause::NoAnswer,
     {"the generator did not answer within the time-out", "plug the generator in again and start again"},
     {"Генератор не ответил вовремя", "Отключите и снова подключите генератор, затем запустите программу снова"}},
    {LinkCause::BadAnswer,
     {"the generator's answer could not be used", "plug the generator in again and start again"},
     {"Ответ генератора не удалось разобрать",
      "Отключите и снова подключите генератор, затем запустите программу снова"}},
    {LinkCause::UnknownModel,
     {"the device answers the model code %s, which is none of d, P and B: it is not an Ondix-1", ""},
     {"Устройство отвечает код модели %s, а не d, P или B: это не генератор Ondix-1", ""}},
};

}  // namespace

Explanation Explain(const Diagnosis& diagnosis, Language language) {
  for (const Entry& entry : Table) {
    if (entry.cause != diagnosis.cause) continue;
    const Texts& texts = language == Language::Russian ? entry.russian : entry.english;
    std::string reason = texts.reason, remedy = texts.remedy;
    // Only UnknownModel's reason holds %s, and the code is shown as its byte: model 0x41 gives
    // "the model code 0x41".
    if (const auto at = reason.find("%s"); at != std::string::npos) {
      reason.replace(at, 2, ModelCodeText(diagnosis.model));
    }
    // %id appears only in the Windows access remedies, where it becomes "04d8:000c".
    if (const auto at = remedy.find("%id"); at != std::string::npos) remedy.replace(at, 3, UsbIdText());
    return {reason, remedy};
  }
  // A cause absent from Table gives an empty reason and remedy.
  return {};
}

// True where the generator is absent or unreachable for this program; None, NoAnswer, BadAnswer
// and UnknownModel give false.
bool MeansMissing(LinkCause cause) {
  return cause == LinkCause::Unplugged || cause == LinkCause::NoGenerator || cause == LinkCause::NoLibrary ||
         cause == LinkCause::AccessDenied || cause == LinkCause::Busy;
}

std::string FailedCall(const Diagnosis& diagnosis) {
  // Empty when no call is recorded, even if an error name is; otherwise the call, then ": " and
  // the error when there is one.
  if (diagnosis.call.empty()) return {};
  return diagnosis.call + (diagnosis.error.empty() ? "" : ": " + diagnosis.error);
}

// For AccessDenied on Linux after libusb_open failed with LIBUSB_ERROR_ACCESS, this gives "the
// generator is attached but access to it is denied (libusb_open: LIBUSB_ERROR_ACCESS); install the
// udev rule 70-ondix1.rules ...".
std::string DescribeDiagnosis(const Diagnosis& diagnosis, Language language) {
  const Explanation explanation = Explain(diagnosis, language);
  std::string text = explanation.reason;
  if (const std::string call = FailedCall(diagnosis); !call.empty()) text += " (" + call + ")";
  if (!explanation.remedy.empty()) text += "; " + explanation.remedy;
  return text;
}

}  // namespace ondix
