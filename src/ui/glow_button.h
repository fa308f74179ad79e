#pragma once

#include <QColor>
#include <QPushButton>
#include <QString>
#include <QVariantAnimation>

class QGraphicsDropShadowEffect;

namespace tolvane {

// The launcher's themed push button: a coloured halo (a drop shadow) fades in while the
// pointer is over it, and its face carries a soft radial glow of the same colour. A primary
// button keeps a faint halo even at rest.
class GlowButton : public QPushButton {
    Q_OBJECT

public:
    // The glow colour of every ordinary button.
    static inline const QColor default_glow{47, 160, 255};
    // How long the glow takes to rise fully or to fade out.
    static constexpr int glow_duration_ms = 220;

    GlowButton(const QString& text, bool primary, const QColor& glow_colour, QWidget* parent);

    // A non-primary button with the default glow colour.
    static GlowButton* plain(const QString& text, QWidget* parent);

    bool is_primary() const { return primary; }
    QColor glow() const { return glow_colour; }
    // Strength of the hover glow, 0 to 1.
    double glow_level() const { return level; }
    // The halo's colour as drawn now.
    QColor halo_colour() const;
    const QVariantAnimation& glow_animation() const { return animation; }

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void glow_towards(double target);
    void update_halo();

    bool primary;
    QColor glow_colour;
    QGraphicsDropShadowEffect* halo;
    QVariantAnimation animation;
    double level = 0;
};

} // namespace tolvane
