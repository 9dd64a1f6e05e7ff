"""Result records of the compatibility check and their store.

``lantaris.check.db.output`` holds the records (``AppCheckData``);
``lantaris.check.db.sqlitedb`` is the SQLite store they are saved to.
"""
