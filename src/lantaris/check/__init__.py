"""The compatibility check of lantaris."""
