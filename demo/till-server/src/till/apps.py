from django.apps import AppConfig


class TillConfig(AppConfig):
    name = "src.till"
    label = "till"
    default_auto_field = "django.db.models.BigAutoField"
