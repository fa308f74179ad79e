#pragma once

#include <QColor>
#include <QPushButton>
#include <QString>

namespace tolvane {

// The launcher's themed push button. It carries the colour of its hover halo and whether it
// is a primary button, which keeps a faint halo even at rest.
class GlowButton : public QPushButton {
    Q_OBJECT

public:
    // The glow colour of every ordinary button.
    static inline const QColor default_glow{47, 160, 255};

    GlowButton(const QString& text, bool primary, const QColor& glow_colour, QWidget* parent);

    // A non-primary button with the default glow colour.
    static GlowButton* plain(const QString& text, QWidget* parent);

    bool is_primary() const { return primary; }
    QColor glow() const { return glow_colour; }

private:
    bool primary;
    QColor glow_colour;
};

} // namespace tolvane
