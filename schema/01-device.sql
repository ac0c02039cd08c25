-- Client devices seen by the node, one row per device of a site and node.
-- A device is identified by its MAC, site and node, also where the ids are
-- unknown: the key columns stand for a missing id with a value no INT id can
-- take, since a plain unique key lets NULLs repeat.
CREATE TABLE IF NOT EXISTS device (
  id INT NOT NULL AUTO_INCREMENT,
  mac VARCHAR(17) NULL,
  ip VARCHAR(64) NULL,
  name VARCHAR(255) NULL,
  public_key VARCHAR(255) NULL,
  site_id INT NULL,
  node_id INT NULL,
  site_key BIGINT AS (COALESCE(site_id, -2147483649)) PERSISTENT,
  node_key BIGINT AS (COALESCE(node_id, -2147483649)) PERSISTENT,
  PRIMARY KEY (id),
  UNIQUE KEY device_identity (mac, site_key, node_key),
  KEY device_ip (ip, site_id, node_id),
  KEY device_mac (mac, site_id, node_id),
  KEY device_public_key (public_key)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Tags of client devices per site and node, one row per tag of a device;
-- `data` is JSON text (for the tag "static": the reserved "ip" and its
-- "subnet" as network/prefix text).
CREATE TABLE IF NOT EXISTS device_tag (
  site_id INT NULL,
  node_id INT NULL,
  mac VARCHAR(17) NULL,
  tag VARCHAR(64) NULL,
  data TEXT NULL,
  site_key BIGINT AS (COALESCE(site_id, -2147483649)) PERSISTENT,
  node_key BIGINT AS (COALESCE(node_id, -2147483649)) PERSISTENT,
  KEY device_tag_node (tag, site_id, node_id),
  UNIQUE KEY device_tag_identity (site_key, node_key, mac, tag)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Databases made before these columns and keys existed. Adding a unique key
-- with IGNORE keeps the first of rows that repeat one device (or one tag of
-- a device) and drops the others, which no look-up could reach apart.
ALTER TABLE device ADD COLUMN IF NOT EXISTS name VARCHAR(255) NULL AFTER ip;
ALTER TABLE device ADD COLUMN IF NOT EXISTS public_key VARCHAR(255) NULL AFTER name;
ALTER TABLE device ADD COLUMN IF NOT EXISTS site_key BIGINT AS (COALESCE(site_id, -2147483649)) PERSISTENT;
ALTER TABLE device ADD COLUMN IF NOT EXISTS node_key BIGINT AS (COALESCE(node_id, -2147483649)) PERSISTENT;
ALTER IGNORE TABLE device ADD UNIQUE KEY IF NOT EXISTS device_identity (mac, site_key, node_key);
ALTER TABLE device ADD KEY IF NOT EXISTS device_public_key (public_key);
ALTER TABLE device_tag ADD COLUMN IF NOT EXISTS site_key BIGINT AS (COALESCE(site_id, -2147483649)) PERSISTENT;
ALTER TABLE device_tag ADD COLUMN IF NOT EXISTS node_key BIGINT AS (COALESCE(node_id, -2147483649)) PERSISTENT;
ALTER IGNORE TABLE device_tag ADD UNIQUE KEY IF NOT EXISTS device_tag_identity (site_key, node_key, mac, tag);
