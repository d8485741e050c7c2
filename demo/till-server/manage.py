#!/usr/bin/env python3
"""Command-line entry of the demo till server: migrate, backup_db, cloud_sync."""
import os
import sys


def main():
    os.environ.setdefault("DJANGO_SETTINGS_MODULE", "src.settings")
    from django.core.management import execute_from_command_line

    execute_from_command_line(sys.argv)


if __name__ == "__main__":
    main()
