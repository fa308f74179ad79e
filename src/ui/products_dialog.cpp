/*
 * Shows products as rows of a tree and records which of two actions the user asked for, without
 * carrying it out. Rows are added in vector order and sorting is not turned on, so a row number
 * doubles as an index into the product list. Changing the current row re-evaluates the install
 * button, and either action button stores its action and accepts. The caller then reads the action
 * and the current index.
 */
#include "ui/products_dialog.h"

#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLocale>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace tolvane {

const QString products_tree_style = QStringLiteral(
    "QTreeWidget { background:#101b2c; alternate-background-color:#17273d; color:#e6efff; "
    "border:1px solid #394e71; }QTreeWidget::item { padding:10px 5px; } "
    "QTreeWidget::item:selected { background:#325989; color:white; }QHeaderView::section { "
    "background:#21334d; color:#b9d9ff; padding:7px; border:0; }");

// With two decimals, 1536 bytes is 1536 / 1024 and reads "1.50 KiB" in an English locale.
QString product_size_text(std::int64_t size, const QLocale& locale) {
    return locale.formattedDataSize(size, 2, QLocale::DataSizeIecFormat);
}

// The product list is kept by reference, so the caller's vector must outlive the dialog and keep
// its order while the dialog is in use.
ProductsDialog::ProductsDialog(const std::vector<Product>& product_list,
                               std::function<bool(const Product&)> can_install, QWidget* parent)
    : QDialog(parent)
    , products(product_list)
    , installable(std::move(can_install)) {
    setModal(true);
    setWindowTitle(QStringLiteral("Products"));
    setMinimumWidth(500);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(12);

    list = new QTreeWidget(this);
    list->setColumnCount(3);
    list->setHeaderLabels(
        {QStringLiteral("Product"), QStringLiteral("Version"), QStringLiteral("Download")});
    list->setRootIsDecorated(false);
    list->setAlternatingRowColors(true);
    // With the last column not stretching, the spare width goes to the product name in column 0.
    list->header()->setStretchLastSection(false);
    list->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    list->setStyleSheet(products_tree_style);
    const QLocale locale;
    for (const Product& product : products) {
        list->addTopLevelItem(new QTreeWidgetItem(
            QStringList{product.name, product.version, product_size_text(product.size, locale)}));
    }
    layout->addWidget(list);

    button_box = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
    install =
        button_box->addButton(QStringLiteral("Install or update"), QDialogButtonBox::AcceptRole);
    install->setDefault(true);
    save = button_box->addButton(QStringLiteral("Save ZIP\u2026"), QDialogButtonBox::ActionRole);
    layout->addWidget(button_box);
    // The box hands focus that reaches it to its default button, and it stands in the Tab
    // chain before the Cancel it was made with: Tab from "Save ZIP…" would go round to
    // "Install or update" and never reach Cancel. The chain is the list, the two actions,
    // then Cancel.
    button_box->setFocusProxy(nullptr);
    button_box->setFocusPolicy(Qt::NoFocus);
    // Each call places its second widget right after its first, so the calls have to run from the
    // front of the chain to the back.
    QWidget::setTabOrder(list, install);
    QWidget::setTabOrder(install, save);
    QWidget::setTabOrder(save, button_box->button(QDialogButtonBox::Cancel));

    connect(install, &QPushButton::clicked, this, [this] {
        chosen_action = Action::install;
        accept();
    });
    // This button is not tied to the current row and stays enabled even for an empty list, so a
    // caller has to expect current_index() to be empty after acceptance.
    connect(save, &QPushButton::clicked, this, [this] {
        chosen_action = Action::save_zip;
        accept();
    });
    // Only the buttons' own handlers accept, each after noting what was asked for.
    connect(button_box, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(list, &QTreeWidget::currentItemChanged, this, [this] { update_install_button(); });

    if (list->topLevelItemCount() > 0)
        list->setCurrentItem(list->topLevelItem(0));
    // Selecting the first row has already triggered an update through the connection above. This
    // call covers the empty list, where no row becomes current and the button must be disabled.
    update_install_button();
}

std::optional<std::size_t> ProductsDialog::current_index() const {
    // Without a current item the lookup gives -1, which the range check turns into no index.
    const int row = list->indexOfTopLevelItem(list->currentItem());
    if (row < 0 || static_cast<std::size_t>(row) >= products.size())
        return std::nullopt;
    return static_cast<std::size_t>(row);
}

void ProductsDialog::update_install_button() {
    const std::optional<std::size_t> index = current_index();
    // The order of the tests matters: the index is checked before it is dereferenced, and calling
    // an empty std::function would throw.
    install->setEnabled(index && installable && installable(products[*index]));
}

} // namespace tolvane
