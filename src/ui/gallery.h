#pragma once

#include "ui/sidebar.h"

#include <QPointer>
#include <QWidget>

namespace tolvane {

// The window's background. It hosts the sidebar along its left edge and carries the transfer
// indicator that download tasks drive.
class Gallery : public QWidget {
    Q_OBJECT

public:
    explicit Gallery(QWidget* parent);

    // Takes the sidebar as a child and keeps it at the left edge at full height.
    void set_sidebar(Sidebar* widget);
    // Null once the sidebar has been destroyed.
    Sidebar* sidebar() const { return sidebar_widget; }

    // Switching the indicator on or off starts its progress at 0.
    void set_progress_shown(bool shown);
    bool progress_shown() const { return shown; }
    // Fraction of the transfer done, 0 to 1.
    void set_progress(double fraction);
    double progress() const { return fraction_done; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    bool hosts_sidebar() const;

    QPointer<Sidebar> sidebar_widget;
    bool shown = false;
    double fraction_done = 0;
};

} // namespace tolvane
