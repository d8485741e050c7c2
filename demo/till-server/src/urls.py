from django.urls import path

from src.till import views

urlpatterns = [
    path("", views.root),
    path("healthz", views.healthz),
    path("healthz/ready", views.healthz_ready),
    path("launch/", views.launch),
    path("pos/", views.till, name="till"),
    path("pos/sale/", views.ring_up, name="ring_up"),
    path("pos/sale/<int:sale_id>/print/", views.print_sale_receipt, name="print_receipt"),
    path("pos/exit/", views.exit_page, name="exit"),
    path("pos/database/", views.database, name="database"),
]
