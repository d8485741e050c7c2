"""Demo products and a few sales, so a new till has something to show."""
import datetime

from django.db import migrations

PRODUCTS = [("Espresso", 220), ("Cappuccino", 310), ("Croissant", 190), ("Sparkling water", 150)]
SALES = [
    (datetime.datetime(2025, 1, 31, 8, 15, tzinfo=datetime.timezone.utc), [("Espresso", 2), ("Croissant", 1)]),
    (datetime.datetime(2025, 1, 31, 9, 40, tzinfo=datetime.timezone.utc), [("Cappuccino", 1)]),
    (datetime.datetime(2025, 1, 31, 12, 5, tzinfo=datetime.timezone.utc), [("Sparkling water", 3), ("Croissant", 2)]),
]


def add_demo_data(apps, schema_editor):
    Product = apps.get_model("till", "Product")
    Sale = apps.get_model("till", "Sale")
    SaleLine = apps.get_model("till", "SaleLine")
    if Product.objects.exists():
        return
    products = {name: Product.objects.create(name=name, price_cents=price) for name, price in PRODUCTS}
    for created_at, lines in SALES:
        sale = Sale.objects.create(created_at=created_at)
        for name, quantity in lines:
            product = products[name]
            SaleLine.objects.create(sale=sale, product=product, quantity=quantity, price_cents=product.price_cents)


def remove_demo_data(apps, schema_editor):
    apps.get_model("till", "Sale").objects.all().delete()
    apps.get_model("till", "Product").objects.filter(name__in=[name for name, _ in PRODUCTS]).delete()


class Migration(migrations.Migration):
    dependencies = [("till", "0001_initial")]
    operations = [migrations.RunPython(add_demo_data, remove_demo_data)]
