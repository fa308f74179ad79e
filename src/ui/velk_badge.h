#pragma once

#include <QAbstractButton>
#include <QBuffer>
#include <QByteArray>
#include <QMovie>

namespace tolvane {

// The brand badge: a clickable widget that plays the animated GIF of the launcher's brand.
class VelkBadge : public QAbstractButton {
    Q_OBJECT

public:
    // Plays the launcher's own badge (resource 211), read in place.
    explicit VelkBadge(QWidget* parent);
    // Plays these GIF bytes; a badge whose bytes yield no frame paints nothing but still
    // works as a button.
    VelkBadge(QWidget* parent, QByteArray gif);

    QSize sizeHint() const override;
    const QMovie& movie() const { return animation; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QByteArray gif_bytes; // the embedded GIF, not copied
    QBuffer buffer;       // read-only, over gif_bytes
    QMovie animation;
};

} // namespace tolvane
