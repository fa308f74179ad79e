#pragma once

#include "protocol/records.h"

#include <QDialog>

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

class QDialogButtonBox;
class QLocale;
class QPushButton;
class QTreeWidget;

namespace tolvane {

// The list of the maker's products, one row per product in the order received, with the
// choice between installing the current one into the game folder and saving its ZIP.
class ProductsDialog : public QDialog {
    Q_OBJECT

public:
    // What the user asked for when the dialog was accepted.
    enum class Action { install, save_zip };

    // installable tells whether the launcher knows how to install a product; "Install or
    // update" is enabled only while such a product is current.
    ProductsDialog(const std::vector<Product>& products,
                   std::function<bool(const Product&)> installable, QWidget* parent);

    // The index into the product list of the current row, or none when no row is current.
    std::optional<std::size_t> current_index() const;
    Action action() const { return chosen_action; }

    QTreeWidget* tree() const { return list; }
    QPushButton* install_button() const { return install; }
    QPushButton* save_button() const { return save; }
    QDialogButtonBox* buttons() const { return button_box; }

private:
    void update_install_button();

    const std::vector<Product>& products;
    std::function<bool(const Product&)> installable;
    QTreeWidget* list = nullptr;
    QDialogButtonBox* button_box = nullptr;
    QPushButton* install = nullptr;
    QPushButton* save = nullptr;
    Action chosen_action = Action::save_zip;
};

// The "Download" column's text: the size in the user's locale with two decimals, in powers of
// 1024 with IEC units ("1.50 MiB").
QString product_size_text(std::int64_t size, const QLocale& locale);

// The tree's style sheet.
extern const QString products_tree_style;

} // namespace tolvane
