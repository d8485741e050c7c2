"""The till's data: products, sales and the lines of each sale. Prices are in cents."""
from django.db import models


class Product(models.Model):
    name = models.CharField(max_length=100, unique=True)
    price_cents = models.PositiveIntegerField()

    class Meta:
        ordering = ["name"]

    def __str__(self):
        return self.name


class Sale(models.Model):
    CASH = "cash"
    CARD = "card"
    PAYMENTS = [(CASH, "Cash"), (CARD, "Card")]

    created_at = models.DateTimeField()
    payment = models.CharField(max_length=10, choices=PAYMENTS, default=CASH)

    class Meta:
        ordering = ["-created_at", "-id"]

    def total_cents(self):
        return sum(line.quantity * line.price_cents for line in self.lines.all())


class SaleLine(models.Model):
    sale = models.ForeignKey(Sale, related_name="lines", on_delete=models.CASCADE)
    product = models.ForeignKey(Product, related_name="+", on_delete=models.PROTECT)
    quantity = models.PositiveIntegerField(default=1)
    # the price at the time of the sale, so later price changes keep old receipts right
    price_cents = models.PositiveIntegerField()
