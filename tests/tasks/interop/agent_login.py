"""The node's Redis lets in only named users: a Celery peer signs in as the
agent, with the password from the agent's root-only file."""

PASSWORD_FILE = "/etc/vesk-redis/agent.password"


def redis_url(db):
    with open(PASSWORD_FILE, encoding="ascii") as password_file:
        password = password_file.readline().strip()
    return f"redis://vesk:{password}@localhost/{db}"
