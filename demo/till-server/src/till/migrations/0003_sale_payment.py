from django.db import migrations, models


class Migration(migrations.Migration):
    dependencies = [("till", "0002_demo_data")]
    operations = [
        migrations.AddField(
            model_name="sale",
            name="payment",
            field=models.CharField(choices=[("cash", "Cash"), ("card", "Card")], default="cash", max_length=10),
        ),
    ]
