#include "pipeline/setup_check.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QRegularExpression>

#include <algorithm>
#include <array>
#include <optional>

#include "common/unicode_text.h"
#include "pipeline/text_decode.h"

namespace {

// The manual's preparation steps, as its first page names them.
const QString kStepPython = QStringLiteral("【準備②】Pythonをインストールする");
const QString kStepWhisperX = QStringLiteral("【準備④】WhisperXをインストールする");
const QString kStepFfmpeg = QStringLiteral("【準備⑥】ffmpegをインストールする");
const QString kStepKey = QStringLiteral("【準備⑦】Gemini APIキーを取得・設定する");

// What the Store's alias prints instead of running anything, and the status
// it ends with (cmd.exe's "not recognized").
constexpr int kStoreAliasExit = 9009;

QString python_todo() {
  return QStringLiteral(
             "Python %1.%2 以上をインストールしてください（使用マニュアルの%3）。\n"
             "インストーラーの最初の画面で「Add python.exe to PATH」にチェックを入れ、\n"
             "インストールが終わったらこのツールを起動し直してください。")
      .arg(kMinPythonMajor)
      .arg(kMinPythonMinor)
      .arg(kStepPython);
}

bool is_store_alias(const PythonProbe& probe) {
  if (!probe.started || probe.exit_code == 0) return false;
  if (probe.exit_code == kStoreAliasExit) return true;
  const QByteArray said = probe.out + probe.err;
  if (said.contains("Microsoft Store")) return true;
  // The alias says nothing else: a failing python there without a version is it.
  return probe.windows_apps && python_version_of(said).isEmpty();
}

bool older_than_minimum(const QString& version) {
  const QStringList parts = version.split(u'.');
  const int major = parts.value(0).toInt();
  const int minor = parts.value(1).toInt();
  return major < kMinPythonMajor || (major == kMinPythonMajor && minor < kMinPythonMinor);
}

// ---- The answer of setup_check.py -------------------------------------------

std::optional<bool> flag(const QJsonObject& o, const char* key) {
  const QJsonValue v = o.value(QLatin1StringView(key));
  if (!v.isBool()) return std::nullopt;
  return v.toBool();
}

QString text(const QJsonObject& o, const char* key) {
  const QJsonValue v = o.value(QLatin1StringView(key));
  return v.isString() ? v.toString() : QString();
}

QJsonObject part(const QJsonObject& o, const char* key) {
  return o.value(QLatin1StringView(key)).toObject();
}

QString or_unknown(const QString& s) { return s.isEmpty() ? QStringLiteral("不明") : s; }

// The last non-blank line of `bytes`, shortened for one line of the log.
QString last_line(const QByteArray& bytes) {
  const QStringList lines = last_lines(bytes, 5);
  for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
    const QString line = trim_unicode_space(*it);
    if (line.isEmpty()) continue;
    constexpr qsizetype kMax = 200;
    return line.size() > kMax ? line.left(kMax) + QStringLiteral("…") : line;
  }
  return {};
}

// The answer is one JSON object on one line; whatever the environment may
// print before it (a site's start-up message) is skipped.
std::optional<QJsonObject> answer_of(const QByteArray& out) {
  const QList<QByteArray> lines = out.split('\n');
  for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
    const QByteArray line = it->trimmed();
    if (line.isEmpty()) continue;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    return doc.object();
  }
  return std::nullopt;
}

void tool_problem(const QJsonObject& tool, const QString& name, QList<SetupProblem>& blocking) {
  const std::optional<bool> found = flag(tool, "found");
  const std::optional<bool> started = flag(tool, "started");
  const QString todo = QStringLiteral(
      "ffmpeg の bin フォルダ（ffmpeg.exe と ffprobe.exe のあるフォルダ）を環境変数 Path に追加し、"
      "このツールを起動し直してください");
  if (found == false) {
    blocking.append({QStringLiteral("%1 が見つかりません（検索パスに %1 がありません）。").arg(name), todo,
                     kStepFfmpeg});
  } else if (found == true && started == false) {
    blocking.append({QStringLiteral("%1 を起動できません（%2）。").arg(name, or_unknown(text(tool, "path"))),
                     QStringLiteral("%1 を入れ直してください").arg(name), kStepFfmpeg});
  }
}

// The last of the key steps makes the subtitles the render burns in: whether
// it has a key is what the account calls the key's state, and its loss is the
// one the log names first.
static_assert(!KEY_STEPS.empty(), "the checks speak of the key of at least one step");

const PipelineStepDef& key_step(std::size_t i) { return PIPELINE_STEPS[std::size_t(KEY_STEPS[i])]; }

// Whether the answer says a key is set for a key step's script.
std::optional<bool> key_of(const QJsonObject& keys, const PipelineStepDef& step) {
  return flag(keys, step.script.toLatin1().constData());
}

QString key_state(const QJsonObject& keys) {
  if (!key_of(keys, key_step(KEY_STEPS.size() - 1))) return QStringLiteral("不明");
  QStringList with;
  bool any_without = false;
  for (std::size_t i = 0; i < KEY_STEPS.size(); ++i) {
    const std::optional<bool> key = key_of(keys, key_step(i));
    if (key == true) with << key_step(i).script.toString();
    if (key == false) any_without = true;
  }
  if (!any_without) return QStringLiteral("設定済み");
  if (with.isEmpty()) return QStringLiteral("未設定");
  return with.join(QStringLiteral(", ")) + QStringLiteral(" のみ設定済み");
}

// What the log says of each step left without a key: the key missing
// altogether when the last key step has none, else each earlier one that
// has none.
QStringList key_warnings(const QJsonObject& keys) {
  const QString warn = QStringLiteral("  ⚠ ");
  const QString manual = QStringLiteral("（使用マニュアルの%1）").arg(kStepKey);
  const PipelineStepDef& last = key_step(KEY_STEPS.size() - 1);
  const std::optional<bool> last_key = key_of(keys, last);
  if (last_key == false)
    return {warn + QStringLiteral("Gemini APIキーが設定されていません: ") + last.without_key.toString() + manual};
  if (last_key != true) return {};
  QStringList lines;
  for (std::size_t i = 0; i + 1 < KEY_STEPS.size(); ++i) {
    const PipelineStepDef& step = key_step(i);
    if (key_of(keys, step) == false)
      lines << warn + QStringLiteral("%1 に Gemini APIキーがありません: ").arg(step.script) +
                   step.without_key.toString() + manual;
  }
  return lines;
}

// ---- Where recognition runs ------------------------------------------------

RecognitionFacts recognition_facts(const QJsonObject& answer) {
  RecognitionFacts f;
  const QJsonObject torch = part(answer, "torch");
  const QJsonObject gpu = part(answer, "gpu");
  const QJsonObject models = part(answer, "models");
  f.told = answer.contains(QLatin1StringView("torch")) || answer.contains(QLatin1StringView("gpu"));
  f.gpu_present = flag(gpu, "present");
  f.gpu_name = text(gpu, "name");
  f.driver = text(gpu, "driver");
  f.torch_version = text(torch, "version");
  f.torch_build = text(torch, "build");
  f.torch_cuda = text(torch, "cuda");
  f.download_bytes = qint64(models.value(QLatin1StringView("download_bytes")).toDouble(0));
  f.cache = text(models, "cache");
  return f;
}

QString gigabytes(qint64 bytes) {
  return QString::number(double(bytes) / 1e9, 'f', 1) + QStringLiteral(" GB");
}

// The oldest driver that runs each CUDA major version (NVIDIA's minor version
// compatibility; the lower of the Linux and Windows figures, so that no
// working driver is called old).
int min_driver_for(const QString& cuda) {
  const int major = cuda.section(u'.', 0, 0).toInt();
  if (major >= 13) return 580;
  if (major == 12) return 525;
  if (major == 11) return 450;
  return 0;
}

bool driver_older_than(const RecognitionFacts& f, const QString& cuda) {
  const int driver_major = f.driver.section(u'.', 0, 0).toInt();
  return driver_major > 0 && driver_major < min_driver_for(cuda);
}

// A CUDA build of torch whose CUDA the driver cannot run: torch then sees no GPU.
bool driver_too_old_for_torch(const RecognitionFacts& f) {
  return f.torch_build == u"cuda" && driver_older_than(f, f.torch_cuda);
}

QString idle_gpu_text(const RecognitionFacts& f) {
  if (driver_too_old_for_torch(f)) {
    return QStringLiteral(
               "NVIDIA の GPU（%1）がありますが、ドライバー %2 が古いため、torch %3（CUDA %4）は GPU を使えず、"
               "音声認識は CPU で行われます。\n"
               "CPU では GPU の何倍も（10倍ほど）時間がかかります。\n\n"
               "GPU を使うには、NVIDIA のドライバーを最新のものに更新してから、このツールを起動し直してください"
               "（使用マニュアルの「エラーが出たときは」）。\n"
               "\nこのまま CPU で処理を始めることもできます（この構成では次回から確認しません）。")
        .arg(f.gpu_name, f.driver, or_unknown(f.torch_version), f.torch_cuda);
  }
  QString box = QStringLiteral(
                    "NVIDIA の GPU（%1）がありますが、WhisperX が使う torch %2 は CPU 版のため、"
                    "音声認識は GPU を使わずに CPU で行われます。\n"
                    "CPU では GPU の何倍も（10倍ほど）時間がかかります。\n\n"
                    "GPU を使うには、コマンドプロンプトで次を実行してから、このツールを起動し直してください"
                    "（使用マニュアルの「エラーが出たときは」）:\n\n%3\n")
                    .arg(f.gpu_name, or_unknown(f.torch_version), cuda_torch_command(f));
  // The builds the command installs are of CUDA 12.
  if (driver_older_than(f, QStringLiteral("12")))
    box += QStringLiteral("\nドライバー %1 は古いため、先に NVIDIA のドライバーを更新してください。\n").arg(f.driver);
  box += QStringLiteral("\nこのまま CPU で処理を始めることもできます（この構成では次回から確認しません）。");
  return box;
}

}  // namespace

RecognitionDevice recognition_device(const RecognitionFacts& f) {
  if (f.torch_build == u"cpu" || f.gpu_present == false || driver_too_old_for_torch(f))
    return RecognitionDevice::Cpu;
  if (f.torch_build == u"cuda" && f.gpu_present == true) return RecognitionDevice::Gpu;
  return RecognitionDevice::Unknown;
}

bool gpu_left_idle(const RecognitionFacts& f) {
  return f.gpu_present == true && (f.torch_build == u"cpu" || driver_too_old_for_torch(f));
}

QString cuda_torch_command(const RecognitionFacts& f) {
  const QStringList v = f.torch_version.split(u'.');
  const int major = v.value(0).toInt();
  const int minor = v.value(1).toInt();
  // The CUDA builds PyTorch's index carries for each version.
  QString tag = QStringLiteral("cu126");
  if (major == 2 && minor < 4) tag = QStringLiteral("cu121");
  else if (major == 2 && minor < 6) tag = QStringLiteral("cu124");
  else if (major > 2 || (major == 2 && minor >= 10)) tag = QStringLiteral("cu128");
  const QString pins = f.torch_version.isEmpty()
                           ? QStringLiteral("torch torchaudio")
                           : QStringLiteral("torch==%1 torchaudio==%1").arg(f.torch_version);
  return QStringLiteral("pip install --force-reinstall %1 --index-url https://download.pytorch.org/whl/%2")
      .arg(pins, tag);
}

QString python_version_of(const QByteArray& text) {
  static const QRegularExpression re(QStringLiteral("Python\\s+(\\d+\\.\\d+(?:\\.\\d+)?)"));
  return re.match(QString::fromUtf8(text)).captured(1);
}

PythonVerdict judge_python(const PythonProbe& probe) {
  PythonVerdict verdict;
  if (probe.path.isEmpty()) {
    verdict.stop = true;
    verdict.box_text = QStringLiteral("python が見つかりません（検索パスに python がありません）。\n\n") +
                       python_todo();
    return verdict;
  }
  if (is_store_alias(probe)) {
    verdict.stop = true;
    verdict.box_text =
        QStringLiteral("python として見つかったのは Microsoft Store への案内（アプリ実行エイリアス）で、"
                       "Python 本体ではありません。\n%1\n\n")
            .arg(probe.path) +
        python_todo();
    return verdict;
  }
  if (probe.started) verdict.version = python_version_of(probe.out + probe.err);
  if (!verdict.version.isEmpty() && older_than_minimum(verdict.version)) {
    verdict.stop = true;
    verdict.box_text = QStringLiteral("Python %1 が見つかりました（%2）。\nこのツールには Python %3.%4 以上が必要です。\n\n")
                           .arg(verdict.version, probe.path)
                           .arg(kMinPythonMajor)
                           .arg(kMinPythonMinor) +
                       python_todo();
  }
  return verdict;
}

SetupVerdict judge_setup_check(const SetupCheckRun& run, const QString& python_version) {
  SetupVerdict verdict;
  const QString prefix = QStringLiteral("開始前の確認: ");
  const QString goes_on = QStringLiteral("。確認なしで処理を続けます");
  switch (run.outcome) {
    case SetupCheckRun::Outcome::NoScript:
      verdict.log_lines << prefix + QStringLiteral("%1 がないため、環境を確認できませんでした").arg(run.script) +
                               goes_on;
      return verdict;
    case SetupCheckRun::Outcome::TimedOut:
      verdict.log_lines << prefix +
                               QStringLiteral("setup_check.py が %1 秒以内に答えなかったため、確認を打ち切りました")
                                   .arg(run.limit_seconds, 0, 'g', 3) +
                               goes_on;
      return verdict;
    case SetupCheckRun::Outcome::Ended:
      break;
  }
  std::optional<QJsonObject> answer;
  QString why;
  if (!run.started) {
    why = run.start_error;
  } else if (run.exit_code != 0) {
    why = QStringLiteral("終了コード %1").arg(run.exit_code);
    const QString said = last_line(run.err);
    if (!said.isEmpty()) why += QStringLiteral(": ") + said;
  } else {
    answer = answer_of(run.out);
    if (!answer) why = QStringLiteral("答えが JSON ではありません");
    else if (answer->value(QLatin1StringView("format")).toInt(-1) != kSetupCheckFormat)
      why = QStringLiteral("答えの形式（format）が %1 ではありません").arg(kSetupCheckFormat);
  }
  if (!why.isEmpty()) {
    verdict.log_lines << prefix + QStringLiteral("setup_check.py の答えを読めませんでした（%1）").arg(why) +
                             goes_on;
    return verdict;
  }
  verdict.answered = true;

  const QJsonObject whisperx = part(*answer, "whisperx");
  const QJsonObject ffmpeg = part(*answer, "ffmpeg");
  const QJsonObject ffprobe = part(*answer, "ffprobe");
  const QJsonObject filters = part(*answer, "filters");
  const QJsonObject font = part(*answer, "font");
  const QJsonObject encoder = part(*answer, "encoder");
  const QJsonObject gemini = part(*answer, "gemini");
  const QJsonObject keys = part(gemini, "key");

  // What would make every video fail.
  const std::optional<bool> whisperx_found = flag(whisperx, "found");
  const QString whisperx_version = text(whisperx, "version");
  if (whisperx_found == false) {
    verdict.blocking.append({QStringLiteral("WhisperX がインストールされていません（python から whisperx が見つかりません）。"),
                             QStringLiteral("コマンドプロンプトで pip install whisperx を実行してください"),
                             kStepWhisperX});
  } else if (whisperx_found == true && flag(whisperx, "hotwords") == false) {
    verdict.blocking.append({QStringLiteral("WhisperX %1 は古く、このツールが使うオプション --hotwords がありません。")
                                 .arg(or_unknown(whisperx_version)),
                             QStringLiteral("コマンドプロンプトで pip install -U whisperx を実行して更新してください"),
                             kStepWhisperX});
  }
  tool_problem(ffmpeg, QStringLiteral("ffmpeg"), verdict.blocking);
  tool_problem(ffprobe, QStringLiteral("ffprobe"), verdict.blocking);
  if (flag(ffmpeg, "started") == true && flag(filters, "subtitles") == false) {
    verdict.blocking.append({QStringLiteral("ffmpeg に字幕を焼き込む subtitles フィルタがありません。"),
                             QStringLiteral("ffmpeg-release-essentials.zip の ffmpeg に入れ替えてください"),
                             kStepFfmpeg});
  }

  const QString scripts_version = text(*answer, "scripts_version");
  const QString model = text(gemini, "model");
  for (int k = 0; k < PIPELINE_STEP_COUNT; ++k) {
    const PipelineStepDef& step = PIPELINE_STEPS[std::size_t(k)];
    MadeWith& now = verdict.made_now[std::size_t(k)];
    now.scripts_version = scripts_version;
    if (!step.uses_key) continue;
    now.key_set = key_of(keys, step);
    if (now.key_set == true) now.model = model;
  }

  // The account.
  QString python = text(part(*answer, "python"), "version");
  if (python.isEmpty()) python = python_version;
  QStringList account{QStringLiteral("Python ") + or_unknown(python)};
  if (whisperx_found == true) account << QStringLiteral("WhisperX ") + or_unknown(whisperx_version);
  else if (whisperx_found == false) account << QStringLiteral("WhisperX なし");
  // Where recognition runs (an answer of older scripts does not say).
  verdict.recognition = recognition_facts(*answer);
  const RecognitionFacts& rec = verdict.recognition;
  if (rec.told) {
    switch (recognition_device(rec)) {
      case RecognitionDevice::Gpu:
        account << QStringLiteral("音声認識 GPU（%1）").arg(or_unknown(rec.gpu_name));
        break;
      case RecognitionDevice::Cpu:
        account << QStringLiteral("音声認識 CPU");
        break;
      case RecognitionDevice::Unknown:
        account << QStringLiteral("音声認識 GPU/CPU 不明");
        break;
    }
  }
  if (flag(ffmpeg, "started") == true) account << QStringLiteral("ffmpeg ") + or_unknown(text(ffmpeg, "version"));
  else if (flag(ffmpeg, "found").has_value()) account << QStringLiteral("ffmpeg なし");
  // The encoder the render will use, as its trials chose it (an answer of
  // older scripts has none).
  if (const QString name = text(encoder, "name"); !name.isEmpty())
    account << QStringLiteral("エンコーダー ") + name;
  account << QStringLiteral("APIキー ") + key_state(keys);
  account << QStringLiteral("モデル ") + or_unknown(text(gemini, "model"));
  verdict.log_lines << prefix + account.join(QStringLiteral(" / "));

  // What only lowers the result.
  const QString warn = QStringLiteral("  ⚠ ");
  verdict.log_lines << key_warnings(keys);
  if (flag(ffmpeg, "started") == true) {
    QStringList missing;
    for (const char* name : {"zscale", "tonemap"})
      if (flag(filters, name) == false) missing << QLatin1StringView(name);
    if (!missing.isEmpty()) {
      verdict.log_lines << warn + QStringLiteral("ffmpeg に %1 フィルタがありません: HDR動画は色を変換せずに出力します"
                                                 "（色が薄く見えることがあります）")
                                      .arg(missing.join(QStringLiteral(", ")));
    }
  }
  if (gpu_left_idle(rec)) {
    const QString why = rec.torch_build == u"cpu"
                            ? QStringLiteral("torch %1 が CPU 版の").arg(or_unknown(rec.torch_version))
                            : QStringLiteral("ドライバー %1 が torch の CUDA %2 には古い").arg(rec.driver, rec.torch_cuda);
    verdict.log_lines << warn + QStringLiteral("GPU（%1）がありますが、%2ため、音声認識は CPU で行います"
                                               "（GPU を使う方法は使用マニュアルの「エラーが出たときは」）")
                                    .arg(rec.gpu_name, why);
    verdict.idle_gpu_text = idle_gpu_text(rec);
    const QString build = rec.torch_build == u"cpu" ? QStringLiteral("cpu") : QStringLiteral("cuda") + rec.torch_cuda;
    verdict.idle_gpu_setup = QStringLiteral("%1|%2|%3+%4").arg(rec.gpu_name, rec.driver, rec.torch_version, build);
  }
  if (rec.download_bytes > 0) {
    verdict.log_lines << warn + QStringLiteral("最初の音声認識で WhisperX のモデル 約 %1 をダウンロードします。"
                                               "回線によっては数十分かかり、その間は止まっているように見えます"
                                               "（保存先: %2）")
                                    .arg(gigabytes(rec.download_bytes), or_unknown(rec.cache));
  }
  if (flag(font, "found") == false) {
    verdict.log_lines << warn + QStringLiteral("字幕フォント %1 がスクリプトフォルダにありません: 代わりに %2 で字幕を描きます")
                                    .arg(or_unknown(text(font, "file")), or_unknown(text(font, "fallback")));
  }
  return verdict;
}

QString blocking_box_text(const QList<SetupProblem>& problems) {
  QString box = QStringLiteral("次の準備ができていないため、字幕追加を開始できません。\n");
  for (const SetupProblem& p : problems) {
    box += QStringLiteral("\n・%1\n　→ %2（使用マニュアルの%3）\n").arg(p.what, p.todo, p.manual_step);
  }
  box += QStringLiteral("\n準備が終わったら、もう一度開始してください。");
  return box;
}
