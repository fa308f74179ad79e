#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

class QDialog;
class QWidget;

namespace tolvane {

// Reads an embedded resource by number; throws std::runtime_error with the user-facing
// message when the build lacks it or it cannot be read.
using ResourceReader = std::function<QByteArray(int number)>;

// The licence texts of the components the launcher ships, joined for reading: 7-Zip's notice
// and licence, the body font's licence, the display font's note under its own heading, then
// the notice for the Qt and runtime libraries with the LGPL text. Read afresh at every call;
// throws std::runtime_error when one of them is missing from the build.
QString licenses_text(const ResourceReader& read);
QString licenses_text();

// The "Third-party licenses" dialog over parent, not yet shown. A licence text that cannot be
// read leaves the reader's message in the dialog instead of the texts.
std::unique_ptr<QDialog> make_licenses_dialog(QWidget* parent, const ResourceReader& read);

// Shows the dialog modally over parent and returns when it is closed.
void show_licenses_dialog(QWidget* parent);

} // namespace tolvane
