// Bringing the scripts folder up to date from the program's own copy of the
// scripts: which copy is older (the version stamps), which files to write,
// and the Gemini key a user pasted into the old scripts carried into the new
// ones. Pure functions on the files' contents; reading and writing the
// folders is the caller's.
#pragma once

#include <QByteArray>
#include <QDate>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <algorithm>
#include <array>
#include <optional>

#include "pipeline/pipeline.h"

// Files of a copy of the scripts by their name relative to its folder, with
// '/' between folders ("brenvik/gemini.py").
using ScriptFiles = QMap<QString, QByteArray>;

// Whether a file belongs to a copy of the scripts: one toolchain/manifest.txt
// names (the list the packages take too); not a test, a cache or a build helper.
bool is_scripts_file(QStringView relative_name);

// The scripts a user runs, each stamped with SCRIPTS_VERSION: the steps'
// (from the table of steps) and the check run before them.
inline constexpr QStringView kSetupCheckScript = u"setup_check.py";
inline constexpr auto kEntryScripts = [] {
  constexpr auto count = std::count_if(PIPELINE_STEPS.begin(), PIPELINE_STEPS.end(),
                                       [](const PipelineStepDef& s) { return !s.script.isEmpty(); });
  std::array<QStringView, count + 1> out{};
  std::size_t i = 0;
  for (const PipelineStepDef& s : PIPELINE_STEPS)
    if (!s.script.isEmpty()) out[i++] = s.script;
  out[i] = kSetupCheckScript;
  return out;
}();
// The package beside them, stamped with __version__ in its __init__.py.
inline constexpr QStringView kPackageFolder = u"brenvik";
inline constexpr QStringView kPackageInit = u"brenvik/__init__.py";
// The scripts of the steps that use the key (from the table of steps).
inline constexpr auto kKeyScripts = [] {
  std::array<QStringView, KEY_STEPS.size()> out{};
  for (std::size_t i = 0; i < KEY_STEPS.size(); ++i) out[i] = PIPELINE_STEPS[std::size_t(KEY_STEPS[i])].script;
  return out;
}();
static_assert(std::none_of(kKeyScripts.begin(), kKeyScripts.end(), [](QStringView s) { return s.isEmpty(); }),
              "a step that uses the key runs a script, where a user can paste it");
// Where users paste the Gemini key, and what stands there until they do.
inline constexpr QStringView kKeyName = u"API_KEY";
inline constexpr QStringView kKeyPlaceholder = u"ここに貼り付ける";

// ---- Versions and the lines that hold them ----------------------------------

// -1, 0 or 1 as `a` is older than, the same as or newer than `b` ("1.2.0",
// "1.10"); missing parts count as 0. nullopt when either is not a version.
std::optional<int> compare_versions(QStringView a, QStringView b);

// The value of the first top-level line `NAME = "…"` of a script: a string
// literal in either quotes, raw or not, with an optional comment after it.
// nullopt when there is no such line or its literal cannot be read as one.
std::optional<QString> assignment_value(const QByteArray& script, QStringView name);

// `value` as a Python string literal that reads back as exactly `value`:
// double quotes, with backslashes, quotes and control characters escaped.
QString python_string_literal(QStringView value);

// `script` with the literal of its first top-level `NAME = …` line replaced
// by `value`, everything else byte for byte as it was; nullopt when the line
// is missing or its literal cannot be read.
std::optional<QByteArray> with_assignment(const QByteArray& script, QStringView name, QStringView value);

// The version a copy is stamped with: the package's, else the oldest of its
// entry scripts'. Empty when nothing in it is stamped.
QString copy_version(const ScriptFiles& files);

// ---- The update --------------------------------------------------------------

struct ScriptsWrite {
  QString name;        // relative name, as in ScriptFiles
  QByteArray content;  // what to write
  bool replaces = false;  // a file of that name is there and goes to the backup
};

struct ScriptsPlan {
  QString program_version;  // the program's copy
  QString folder_version;   // the folder's scripts: "1.1.0", "1.1.0 以前" (no stamp), "" (none there)
  // What the update writes, in the order it is to be written: the files
  // without a version stamp, then the entry scripts, brenvik/__init__.py last;
  // each group in name order.
  QList<ScriptsWrite> writes;
  QStringList key_carried;  // key scripts written with the key pasted into the old ones
  QStringList key_lost;     // key scripts whose old key could not be read (the backup keeps it)

  // The folder lacks files of the program's copy or has older ones.
  bool needed() const { return !writes.isEmpty(); }
  QStringList names(bool replaced) const;  // in name order
};

// What bringing `folder` (its files of the names `program` has, and the key
// scripts) up to `program` takes.
// - A file the folder lacks is written.
// - An entry script whose stamp is older, or that has none (1.1.0 and
//   before), is replaced; so is the package's every file when its version is
//   older. A script or package as new as the program's, or newer, stays as it
//   is, edits and all.
// - Other files (the font, its licence) are replaced only in an update of older
//   scripts, and only when they differ.
// - A key script that is written gets the key pasted into its old self, or
//   failing that into another key script's old self (the first, in the
//   order the steps run, that has one).
// An update cut short after any of its writes, in their order, leaves a folder
// whose own plan writes the rest.
ScriptsPlan plan_scripts_update(const ScriptFiles& program, const ScriptFiles& folder);

// ---- What the user is told -----------------------------------------------------

// The question before an update (its buttons: 更新する, the default, and 更新しない).
QString scripts_question(const ScriptsPlan& plan, const QString& folder);
// The log line of a start that keeps the folder as it is.
QString scripts_kept_line(const ScriptsPlan& plan);
// The log line of a start whose `python --version` did not end within
// `limit_seconds`: the folder was not compared, and no update was offered.
QString scripts_unchecked_line(double limit_seconds);
// The log lines of a done update: the two versions, the files, the backup.
QStringList scripts_updated_lines(const ScriptsPlan& plan, const QString& folder, const QString& backup_folder);
// The warning when the folder cannot be written, and its line in the log.
QString scripts_unwritable_text(const QString& folder, const QString& failed_path, const QString& reason);
QString scripts_unwritable_line(const QString& folder);

// The folder that keeps the replaced files: "backup-2026-12-17" in the scripts
// folder, with "-2", "-3"… when that name is taken (`taken` says which are).
QString backup_folder_name(const QDate& day, const QStringList& taken);
