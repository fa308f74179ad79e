#pragma once

#include <QWidget>

namespace tolvane {

// The translucent panel at the left of the window that holds the wordmark and every control.
// It is made as a child of the gallery and handed to it, which places it.
class Sidebar : public QWidget {
    Q_OBJECT

public:
    explicit Sidebar(QWidget* parent);

    // The child whose vertical centre anchors the sidebar's light stroke. Not owned.
    QWidget* pivot() const { return pivot_widget; }
    void set_pivot(QWidget* widget) { pivot_widget = widget; }

    // The label behind which the emblem sits; may be null. Not owned.
    QWidget* wordmark() const { return wordmark_widget; }
    void set_wordmark(QWidget* widget) { wordmark_widget = widget; }

private:
    QWidget* pivot_widget = nullptr;
    QWidget* wordmark_widget = nullptr;
};

} // namespace tolvane
