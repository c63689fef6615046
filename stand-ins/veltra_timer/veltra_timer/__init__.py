"""Stand-in for the veltra_timer library."""

__all__ = ["VeltraTimerMain"]


class VeltraTimerMain:
    @staticmethod
    def management():
        """Does nothing; the real library manages its timers here."""
        return None
