// What dropping files and folders onto the video list does: the same as the
// two buttons would with the same paths. Pure: the disk is asked only through
// the `is_folder` function the caller passes.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>

#include "common/video_list.h"

struct DropPlan {
  // One folder dropped alone, in the system's form: it is taken as if chosen
  // with the folder button. Empty otherwise.
  QString folder;
  // The videos of the drop (is_video_name), in its order and in the system's
  // form, for the file picker's path (which still leaves out duplicates and
  // "_subtitled").
  QStringList videos;

  // Items left out, by reason.
  int other_files = 0;        // files that are no video
  int several_folders = 0;    // folders, when more than one was dropped
  int folder_with_files = 0;  // the one folder, dropped together with files
  int not_local = 0;          // links that name no file of this computer

  int left_out() const { return other_files + several_folders + folder_with_files + not_local; }
};

// Sorts the dropped `urls` into what is taken and what is left out.
DropPlan plan_drop(const QList<QUrl>& urls, const std::function<bool(const QString&)>& is_folder);

// Whether taking `plan` changes a list that holds `listed`: a folder to scan,
// or a video the file picker's path would add. A drag that adds nothing is
// refused.
bool drop_adds_something(const DropPlan& plan, const VideoList& listed);

// The log line that says how many dropped items were left out and why; empty
// when none was.
QString drop_left_out_line(const DropPlan& plan);
