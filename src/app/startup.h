// Start-up sequence and the close handler of the main window.
#pragma once

#include <QString>
#include <QStringList>

class Platform;
class QWidget;
class SubtitleTool;

// Creates the main window and the SubtitleTool, routes the close request to
// on_closing and runs the event loop.
int run_application(int argc, char** argv);

// Sets the program-wide constants that depend on where the program lives.
void init_program_constants();

// The close request of the main window: asks first while a run is active,
// then ends the running step with all it started and the process at once,
// with exit status 0.
void on_closing(QWidget* root, SubtitleTool* app, Platform& platform);

// Routes the close request of `root` to on_closing.
void hook_close_request(QWidget* root, SubtitleTool* app, Platform& platform);

// Loads Qt's Japanese translation so standard dialogs speak Japanese.
void install_japanese_translation();

// The first of qt_ja.qm and qtbase_ja.qm found in `folders`, in that order of
// folders; empty when there is none.
QString find_japanese_translation(const QStringList& folders);
