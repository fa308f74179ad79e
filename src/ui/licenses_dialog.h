#pragma once

#include <QString>

class QWidget;

namespace tolvane {

// The licence texts of the components the launcher ships, joined for reading: 7-Zip's notice
// and licence, the body font's licence, the display font's note under its own heading, then
// the notice for the Qt and runtime libraries with the LGPL text. Read afresh at every call;
// throws std::runtime_error when one of them is missing from the build.
QString licenses_text();

// Shows the "Third-party licenses" dialog modally over parent and returns when it is closed.
void show_licenses_dialog(QWidget* parent);

} // namespace tolvane
