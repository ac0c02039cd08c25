-- Interfaces of the node: bridges, VLANs, member ports, HA link ports, the DNS
-- loopback, uplinks and tunnels share the table. `id` is given by the cloud
-- (inserts without one still get a number); `name` is the host's name of the
-- interface and identifies the row: no update changes it. `static` holds the
-- JSON text "true" or "false", `data` a JSON object text of the kind's settings.
CREATE TABLE IF NOT EXISTS network_interfaces (
  id INT NOT NULL AUTO_INCREMENT,
  name VARCHAR(64) NOT NULL,
  version VARCHAR(8) NULL,
  type VARCHAR(32) NOT NULL,
  `static` VARCHAR(8) NULL,
  mac VARCHAR(32) NULL,
  ip VARCHAR(64) NULL,
  network VARCHAR(64) NULL,
  gateway VARCHAR(64) NULL,
  `group` VARCHAR(32) NULL,
  data TEXT NULL,
  netmask VARCHAR(64) NULL,
  edge_network VARCHAR(64) NULL,
  edge_node_id VARCHAR(255) NULL,
  public_key VARCHAR(255) NULL,
  private_key VARCHAR(255) NULL,
  `switch` VARCHAR(255) NULL,
  PRIMARY KEY (id),
  UNIQUE KEY network_interfaces_name (name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Bridge membership: one row per member interface (`slave`), naming the
-- bridge (`master`, its network_interfaces name) it belongs to.
CREATE TABLE IF NOT EXISTS network_slave_interfaces (
  master VARCHAR(64) NOT NULL,
  slave VARCHAR(64) NOT NULL,
  PRIMARY KEY (slave),
  KEY network_slave_interfaces_master (master)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- VPN servers of the node: branch servers (purpose "edge"), one per site
-- tunnel's interface (`master_interface`), and remote-access servers
-- (purpose "client"), one per `vpn_type`. `server_key` names a row's server
-- so that a second upsert of it updates the row whatever its other columns
-- hold (a plain unique key over them would let their NULLs repeat); rows
-- of another purpose, or without the column that names their server, are
-- not keyed.
CREATE TABLE IF NOT EXISTS vpn (
  id INT NOT NULL AUTO_INCREMENT,
  interface_name VARCHAR(64) NULL,
  ip VARCHAR(64) NULL,
  network VARCHAR(64) NULL,
  purpose VARCHAR(16) NULL,
  protocol VARCHAR(16) NULL,
  port INT NULL,
  vpn_type VARCHAR(32) NULL,
  -- The interface a client VPN belongs to (an interface id).
  master_interface INT NULL,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- Databases made before these columns existed.
ALTER TABLE vpn ADD COLUMN IF NOT EXISTS protocol VARCHAR(16) NULL;
ALTER TABLE vpn ADD COLUMN IF NOT EXISTS port INT NULL;
ALTER TABLE vpn ADD COLUMN IF NOT EXISTS vpn_type VARCHAR(32) NULL;
ALTER TABLE vpn ADD COLUMN IF NOT EXISTS master_interface INT NULL;
ALTER TABLE vpn MODIFY COLUMN interface_name VARCHAR(64) NULL;
ALTER TABLE vpn ADD COLUMN IF NOT EXISTS interface_type VARCHAR(16) NULL;
ALTER TABLE vpn ADD COLUMN IF NOT EXISTS netmask VARCHAR(64) NULL;
ALTER TABLE vpn ADD COLUMN IF NOT EXISTS private_key VARCHAR(255) NULL;
ALTER TABLE vpn ADD COLUMN IF NOT EXISTS public_key VARCHAR(255) NULL;
ALTER TABLE vpn ADD COLUMN IF NOT EXISTS server_key VARCHAR(160) AS (
  CASE purpose
    WHEN 'edge' THEN CONCAT('edge/', master_interface)
    WHEN 'client' THEN CONCAT('client/', vpn_type)
  END) PERSISTENT;
CREATE UNIQUE INDEX IF NOT EXISTS vpn_server ON vpn (server_key);
