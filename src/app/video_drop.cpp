#include "app/video_drop.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "app/video_scan.h"
#include "common/paths.h"

using namespace Qt::StringLiterals;

DropPlan plan_drop(const QList<QUrl>& urls, const std::function<bool(const QString&)>& is_folder) {
  DropPlan plan;
  QStringList folders;
  int files = 0;
  for (const QUrl& url : urls) {
    // A link from a browser or a remote place: nothing on this computer to process.
    const QString local = url.isLocalFile() ? url.toLocalFile() : QString();
    if (local.isEmpty()) {
      ++plan.not_local;
      continue;
    }
    const QString path = paths::to_system_separators(local);
    if (is_folder(local)) {
      folders << path;
      continue;
    }
    ++files;
    if (is_video_name(paths::file_name(path))) {
      plan.videos << path;
    } else {
      ++plan.other_files;
    }
  }
  // A folder replaces the whole list, as the folder button does; that is only
  // clear for one folder and nothing else beside it.
  if (folders.size() == 1 && files == 0) {
    plan.folder = folders.front();
  } else if (folders.size() > 1) {
    plan.several_folders = int(folders.size());
  } else if (folders.size() == 1) {
    plan.folder_with_files = 1;
  }
  return plan;
}

bool drop_adds_something(const DropPlan& plan, const VideoList& listed) {
  return !plan.folder.isEmpty() || !files_to_add(listed, plan.videos).isEmpty();
}

QString drop_left_out_line(const DropPlan& plan) {
  const int total = plan.left_out();
  if (total == 0) return {};
  const std::pair<int, QString> reasons[] = {
      {plan.other_files, u"MP4/MOV以外のファイル"_s},
      {plan.several_folders, u"複数のフォルダ"_s},
      {plan.folder_with_files, u"ファイルと一緒のフォルダ"_s},
      {plan.not_local, u"ローカルファイル以外"_s},
  };
  const auto given = std::count_if(std::begin(reasons), std::end(reasons),
                                   [](const auto& r) { return r.first > 0; });
  QStringList parts;
  for (const auto& [count, reason] : reasons) {
    if (count == 0) continue;
    // With one reason its count is the total, which the line says already.
    parts << (given == 1 ? reason : reason + QString::number(count) + u"件"_s);
  }
  return u"ドロップされた"_s + QString::number(total) + u"件は追加しませんでした（"_s +
         parts.join(u"、"_s) + u"）"_s;
}
