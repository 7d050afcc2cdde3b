// Finding the videos of a folder, and the rules by which the video list
// compares, orders and names its paths. Pure functions: no widgets, no state.
// What a video is (is_video_name) and the tool's own results
// (is_subtitled_name) are common/video_names.h's rules.
#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>

#include "common/video_list.h"
#include "common/video_names.h"

// The patterns of VIDEO_EXTENSIONS whose suffix is `suffix` in any letter case
// (all of them for none), blank-separated, for the file picker's filters:
// "*.mp4 *.MP4 *.mov *.MOV", or "*.mp4 *.MP4" for ".mp4".
QString video_patterns(QStringView suffix = {});

// The videos directly in `folder` (a full path in the system's form, taken
// literally: brackets, '*' or '?' in it are ordinary characters). Every entry
// whose name matches counts, a matching sub-folder too; sub-folders are not
// entered. Results of earlier runs (file name containing "_subtitled") are left
// out, paths differing only in letter case are kept once (the first listed), and
// the paths come in code-point order. A folder that cannot be read gives none.
QStringList scan_folder(const QString& folder);

// The lower-cased path (full Unicode lower-case mapping). Paths with equal keys
// are the same video: the list refuses a second entry for a video it holds.
QString path_key(const QString& path);

// Which of `picked` join a list that holds `listed`, in their order and in the
// system's form: paths as a picker or a drop gives them (any separator). Left
// out are files that are no video (is_video_name, whatever the picker's filter
// showed), the tool's own results (is_subtitled_name) and every path whose key
// the list, or an earlier one of `picked`, holds already.
QStringList files_to_add(const VideoList& listed, const QStringList& picked);

// Order by Unicode code point (not by UTF-16 code unit, which would put
// characters above U+FFFF before U+E000..U+FFFF). No locale, no numeric order.
bool codepoint_less(QStringView a, QStringView b);

// The text of a row in the video list: "  name  [status]".
QString video_row_text(const QString& path, const QString& status);
