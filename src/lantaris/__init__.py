"""lantaris: application compatibility check."""
