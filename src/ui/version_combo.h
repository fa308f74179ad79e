#pragma once

#include <QComboBox>

namespace tolvane {

// The version list. The window's style sheet draws its field with rounded ends and leaves the
// drop-down part transparent, so the list draws its own arrow there, in the text's colour.
class VersionCombo : public QComboBox {
    Q_OBJECT

public:
    explicit VersionCombo(QWidget* parent);

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace tolvane
