"""The node's Redis lets in only named users: the benchmark's Celery peers
and its own look-ups sign in as the agent, with the password from the
agent's root-only file."""

PASSWORD_FILE = "/etc/vesk-redis/agent.password"
USER = "vesk"


def password():
    with open(PASSWORD_FILE, encoding="ascii") as password_file:
        return password_file.readline().strip()


def redis_url(db):
    return f"redis://{USER}:{password()}@localhost/{db}"


def redis_client(db=0):
    import redis

    return redis.Redis(db=db, username=USER, password=password())
